// Writes the arguments it received (after the first, which names the output file) to that file,
// each ending in a NUL character, as the C run-time split them from the command line.

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 2;
    FILE *out = _wfopen(argv[1], L"wb");
    if (!out)
        return 3;
    for (int i = 2; i < argc; ++i)
        std::fwrite(argv[i], sizeof(wchar_t), std::wcslen(argv[i]) + 1, out);
    std::fclose(out);
    return 0;
}
