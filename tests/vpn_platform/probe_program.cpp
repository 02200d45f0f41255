// Reports how it was started: its process id, then every argument as hex of its bytes, one a
// line. The environment asks for more: PROBE_EXIT_CODE, PROBE_STDOUT and PROBE_STDERR (written
// as given), PROBE_READ_STDIN (reports how many bytes standard input held), PROBE_OUTPUT_BYTES
// (that many more bytes on standard output), PROBE_CRASH (ends by a signal).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include <unistd.h>

int main(int argc, char **argv)
{
    std::cout << "pid " << ::getpid() << '\n';
    for (int i = 1; i < argc; ++i) {
        std::cout << "arg ";
        for (const char *p = argv[i]; *p; ++p) {
            static const char digits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(*p);
            std::cout << digits[byte >> 4] << digits[byte & 0xf];
        }
        std::cout << '\n';
    }
    if (const char *text = std::getenv("PROBE_STDOUT"))
        std::cout << text;
    if (const char *text = std::getenv("PROBE_STDERR"))
        std::cerr << text;
    if (std::getenv("PROBE_READ_STDIN")) {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::cout << "stdin " << input.size() << '\n';
    }
    if (const char *count = std::getenv("PROBE_OUTPUT_BYTES"))
        std::cout << std::string(std::strtoul(count, nullptr, 10), 'x');
    std::cout.flush();
    std::cerr.flush();
    if (std::getenv("PROBE_CRASH"))
        std::abort();
    if (const char *code = std::getenv("PROBE_EXIT_CODE"))
        return std::atoi(code);
    return 0;
}
