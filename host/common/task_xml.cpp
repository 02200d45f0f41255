/*
 * Reads a Task Scheduler XML file into a TaskDefinition and throws HostFailure for any setting
 * under which a start on demand could run differently from what the client waits for. parse
 * flattens the document into element paths below the root, each with its text, and counts the
 * children of Actions. flag and parseXmlDuration turn that text into booleans and milliseconds.
 * readTaskXml checks each setting in turn, then maps the single Exec action's program and
 * arguments onto local paths through a TaskXmlPlacement. Each check throws, so a definition is
 * returned only after all of them pass.
 */
#include "task_xml.h"

#include "host_failure.h"
#include "windows_command_line.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace vexo::host {

namespace {

constexpr qint64 kLongestRunMs = 30000; // the client's 60 polls of 500 ms, at the least

// Element paths below <Task>, such as "Settings/ExecutionTimeLimit", with their text. Repeated
// elements keep the last text; "Actions/Exec" counts how often it occurs.
struct TaskXml {
    // Keyed by path without the root: <Task><Settings><Enabled> gives "Settings/Enabled". An
    // element that is present but empty maps to an empty string.
    QHash<QString, QString> text;
    // Direct children of <Actions>, counted as Exec or as any other kind, so readTaskXml can
    // demand exactly one Exec and nothing else.
    int execActions = 0;
    int otherActions = 0;

    // Trims the looked-up text. The fallback applies only when the element is absent, not when it
    // is present but empty.
    QString value(const char *path, const char *fallback = "") const
    {
        return text.value(QLatin1String(path), QLatin1String(fallback)).trimmed();
    }
};

TaskXml parse(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw HostFailure(QStringLiteral("Cannot read the task definition %1: %2").arg(path, file.errorString()));
    QXmlStreamReader reader(&file);
    TaskXml xml;
    // Stack of open element names, root first; the names below the root, joined by slashes, form
    // the path key.
    QStringList elements;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            elements.append(reader.name().toString());
            const QString joined = elements.mid(1).join(QLatin1Char('/'));
            // Size 3 means Task/Actions/<child>, so only direct action children are counted, not
            // the elements nested inside them.
            if (elements.size() == 3 && elements.at(1) == QLatin1String("Actions"))
                (reader.name() == QLatin1String("Exec") ? xml.execActions : xml.otherActions) += 1;
            if (elements.size() == 1 && reader.name() != QLatin1String("Task"))
                throw HostFailure(QStringLiteral("%1 is no task definition").arg(path));
            // Registers the path at once so that an empty element still exists in the map and
            // overrides the fallback in value().
            xml.text.insert(joined, QString());
        } else if (reader.isCharacters() && !elements.isEmpty()) {
            // Text can arrive in several pieces, such as around entities or CDATA, so each piece
            // is appended to the path of the innermost open element.
            xml.text[elements.mid(1).join(QLatin1Char('/'))] += reader.text();
        } else if (reader.isEndElement()) {
            elements.removeLast();
        }
    }
    if (reader.hasError())
        throw HostFailure(QStringLiteral("%1, line %2: %3").arg(path).arg(reader.lineNumber()).arg(reader.errorString()));
    return xml;
}

// Uses the fallback when the element is absent. After trimming, anything other than exactly "true"
// or "false" throws, and that includes an empty element.
bool flag(const TaskXml &xml, const char *path, bool fallback)
{
    const QString text = xml.value(path, fallback ? "true" : "false");
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    throw HostFailure(QStringLiteral("%1 must be true or false, not \"%2\"").arg(QLatin1String(path), text));
}

} // namespace

// Accepts only whole days, hours, minutes and seconds. "PT1M30S" gives 0*86400 + 0*3600 + 1*60 +
// 30 = 90 s, returned as 90000 ms.
qint64 parseXmlDuration(const QString &text)
{
    static const QRegularExpression duration(
        QStringLiteral("^P(?:(\\d+)D)?(?:T(?:(\\d+)H)?(?:(\\d+)M)?(?:(\\d+)S)?)?$"));
    const auto match = duration.match(text);
    // The pattern alone also matches "P", "PT" and "P1DT", which give no amount, so those are
    // refused here.
    if (!match.hasMatch() || text == QLatin1String("P") || text.endsWith(QLatin1Char('T')))
        throw HostFailure(QStringLiteral("\"%1\" is not a duration such as PT20S").arg(text));
    const qint64 seconds = match.captured(1).toLongLong() * 86400 + match.captured(2).toLongLong() * 3600
        + match.captured(3).toLongLong() * 60 + match.captured(4).toLongLong();
    return seconds * 1000;
}

TaskDefinition readTaskXml(const QString &path, const TaskXmlPlacement &placement)
{
    const TaskXml xml = parse(path);
    const auto refuse = [&](const QString &why) { return HostFailure(QStringLiteral("%1: %2").arg(path, why)); };

    TaskDefinition task;
    task.name = xml.value("RegistrationInfo/URI");
    // One leading backslash marks the root folder: \Run becomes Run, while \Sub\Run still holds a
    // backslash and is refused below.
    if (task.name.startsWith(QLatin1Char('\\')))
        task.name = task.name.mid(1);
    if (task.name.isEmpty() || task.name.contains(QLatin1Char('\\')))
        throw refuse(QStringLiteral("RegistrationInfo/URI must name a task in the root folder"));

    const QString user = xml.value("Principals/Principal/UserId");
    // Accepts the SYSTEM SID or the account name in any letter case.
    if (user != QLatin1String("S-1-5-18") && user.compare(QLatin1String("SYSTEM"), Qt::CaseInsensitive) != 0)
        throw refuse(QStringLiteral("the task must run as SYSTEM (S-1-5-18), not \"%1\"").arg(user));
    if (!xml.value("RegistrationInfo/SecurityDescriptor").contains(QLatin1String("FRFX;;;{InstallingUserSid})")))
        throw refuse(QStringLiteral("the security descriptor must let the installing user run the task"));

    // The task scheduler's defaults are the ones in its schema.
    if (!flag(xml, "Settings/AllowStartOnDemand", true))
        throw refuse(QStringLiteral("AllowStartOnDemand is off: the client could not start the task"));
    if (!flag(xml, "Settings/Enabled", true))
        throw refuse(QStringLiteral("the task is disabled"));
    // Both battery settings default to true, so a definition that leaves them out is refused. Each
    // one must be set to false explicitly.
    for (const char *condition : {"Settings/DisallowStartIfOnBatteries", "Settings/StopIfGoingOnBatteries"}) {
        if (flag(xml, condition, true))
            throw refuse(QStringLiteral("%1 keeps the task from running on batteries").arg(QLatin1String(condition)));
    }
    for (const char *condition : {"Settings/RunOnlyIfIdle", "Settings/RunOnlyIfNetworkAvailable"}) {
        if (flag(xml, condition, false))
            throw refuse(QStringLiteral("%1 can keep the task from starting").arg(QLatin1String(condition)));
    }

    // The PT72H fallback is far above the 30 s bound, so a definition with no ExecutionTimeLimit
    // is refused below.
    const QString limit = xml.value("Settings/ExecutionTimeLimit", "PT72H");
    try {
        task.policy = parseInstancesPolicy(xml.value("Settings/MultipleInstancesPolicy", "IgnoreNew"));
        task.timeLimitMs = parseXmlDuration(limit);
    } catch (const HostFailure &failure) {
        throw refuse(failure.message());
    }
    // PT0S gives 0 and is refused as well, like any limit of 30000 ms or more.
    if (task.timeLimitMs <= 0 || task.timeLimitMs >= kLongestRunMs)
        throw refuse(QStringLiteral("ExecutionTimeLimit %1 must end a run before the client stops waiting (under 30 s)").arg(limit));

    if (xml.execActions != 1 || xml.otherActions != 0)
        throw refuse(QStringLiteral("the task must have exactly one Exec action"));
    QString command = xml.value("Actions/Exec/Command");
    // Strips one pair of surrounding quotes, then keeps the text after the last backslash. A
    // quoted C:\Tools\run.exe gives run.exe, which is then looked for in programDirectory.
    if (command.size() >= 2 && command.startsWith(QLatin1Char('"')) && command.endsWith(QLatin1Char('"')))
        command = command.mid(1, command.size() - 2);
    const QString fileName = command.section(QLatin1Char('\\'), -1);
    if (fileName.isEmpty())
        throw refuse(QStringLiteral("the Exec action names no program"));
    task.program = placement.programDirectory + QLatin1Char('/') + fileName;
    // Each argument equal to the Windows configuration path, ignoring case, is replaced by the
    // local configuration path. Other arguments pass through unchanged.
    for (const QString &argument : splitWindowsCommandLine(xml.value("Actions/Exec/Arguments")))
        task.arguments.append(argument.compare(placement.windowsConfigPath, Qt::CaseInsensitive) == 0 ? placement.configPath
                                                                                                   : argument);
    return task;
}

} // namespace vexo::host
