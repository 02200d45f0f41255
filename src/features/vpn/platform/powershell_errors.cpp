/*
 * Strips PowerShell's CLIXML wrapping from standard-error text. withoutClixml walks the text from
 * marker to marker, keeping the plain text in between. For each marker it hands the XML that
 * follows to readBlock, which collects the decoded text of every S element tagged Error and
 * reports how many characters the document took. The scan resumes right after that document, so
 * several blocks in a row are handled; one unreadable block gives back the whole input unchanged.
 */
#include "features/vpn/platform/powershell_errors.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

#include <optional>

namespace vexo {

namespace {

const QString clixmlMarker = QStringLiteral("#< CLIXML");

// CLIXML writes characters that XML cannot hold, line breaks among them, as _xHHHH_.
QString decodeEscapes(const QString &text)
{
    // Example: "a_x000D__x000A_b" becomes "a\r\nb"; each four-hex-digit escape becomes one UTF-16
    // unit.
    static const QRegularExpression escape(QStringLiteral("_x([0-9A-Fa-f]{4})_"));
    QString decoded;
    qsizetype last = 0;
    for (auto it = escape.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        decoded += text.mid(last, match.capturedStart() - last);
        decoded += QChar(char16_t(match.captured(1).toUShort(nullptr, 16)));
        last = match.capturedEnd();
    }
    return decoded + text.mid(last);
}

struct Block {
    QString errors;
    qsizetype length = 0; // characters of the document read
};

// The error lines of one <Objs> document at the start of `text`.
std::optional<Block> readBlock(const QString &text)
{
    QXmlStreamReader reader(text);
    Block block;
    // Counts open elements; an end element that brings it back to 0 closes the outermost document.
    int depth = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            ++depth;
            if (reader.name() == QLatin1String("S") && reader.attributes().value(QLatin1String("S")) == QLatin1String("Error")) {
                // readElementText also consumes the end element, so the depth it raised is lowered
                // here by hand.
                block.errors += decodeEscapes(reader.readElementText());
                --depth;
            }
        } else if (reader.isEndElement() && --depth == 0) {
            // characterOffset lies just past the closing tag, counted from the start of `text`,
            // which begins at the document.
            block.length = qsizetype(reader.characterOffset());
            return block;
        }
    }
    // Truncated or malformed XML ends the loop without the outermost end element ever being seen.
    return std::nullopt;
}

} // namespace

QString withoutClixml(const QString &standardError)
{
    QString result;
    qsizetype position = 0;
    for (;;) {
        const qsizetype marker = standardError.indexOf(clixmlMarker, position);
        if (marker < 0)
            return result + standardError.mid(position);
        result += standardError.mid(position, marker - position);
        // Whitespace after the marker, such as its line break, is skipped so the XML reader starts
        // at the document's first tag.
        qsizetype start = marker + clixmlMarker.size();
        while (start < standardError.size() && standardError.at(start).isSpace())
            ++start;
        const auto block = readBlock(standardError.mid(start));
        // A block that does not parse returns the original text, including any blocks before it.
        if (!block)
            return standardError;
        result += block->errors;
        // Continues right after the document, so trailing text or another marker is handled by the
        // next turn.
        position = start + block->length;
    }
}

} // namespace vexo
