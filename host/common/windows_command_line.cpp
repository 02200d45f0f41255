/*
 * Splits one command line into arguments by the C run-time's rules, walking it one character at a
 * time with a flag for being inside quotes.
 */
#include "windows_command_line.h"

namespace vexo::host {

QStringList splitWindowsCommandLine(const QString &line)
{
    QStringList args;
    QString current;
    bool inQuotes = false;
    bool hasArgument = false;
    const qsizetype n = line.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\\')) {
            // A run of backslashes is literal unless a quote follows it. Then each pair gives one
            // backslash, and an odd one left over escapes the quote: three backslashes and a quote
            // give one backslash and a literal quote.
            qsizetype count = 0;
            while (i < n && line.at(i) == QLatin1Char('\\')) {
                ++count;
                ++i;
            }
            if (i < n && line.at(i) == QLatin1Char('"')) {
                current += QString(count / 2, QLatin1Char('\\'));
                if (count % 2 == 1) {
                    current += QLatin1Char('"');
                    ++i;
                }
            } else {
                current += QString(count, QLatin1Char('\\'));
            }
            hasArgument = true;
        } else if (c == QLatin1Char('"')) {
            // Inside quotes, two quotes in a row give one literal quote and keep the quoting on.
            if (inQuotes && i + 1 < n && line.at(i + 1) == QLatin1Char('"')) {
                current += QLatin1Char('"');
                i += 2;
            } else {
                inQuotes = !inQuotes;
                ++i;
            }
            // Set even for a bare pair of quotes, so "" yields an empty argument instead of none.
            hasArgument = true;
        } else if ((c == QLatin1Char(' ') || c == QLatin1Char('\t')) && !inQuotes) {
            // Unquoted spaces and tabs end an argument, and a run of them yields nothing extra
            // because hasArgument is already false.
            if (hasArgument)
                args.append(current);
            current.clear();
            hasArgument = false;
            ++i;
        } else {
            current += c;
            hasArgument = true;
            ++i;
        }
    }
    if (hasArgument)
        args.append(current);
    return args;
}

} // namespace vexo::host
