/*
 * Parses a command line against a list of options and stores the accepted values in typed
 * variables, in a map, or in both. The argc/argv form only decodes the arguments and passes them
 * on to the list form. That one works in two passes: the first checks the arguments and collects
 * values, the second writes them out. Messages and the help text go through a Reporter, which is
 * silent unless PrintMessages is set.
 */
#include "programparameters.h"

#include <QFileInfo>

#include <cstdio>

QString program_name;
QString program_version;
QString build_time;

namespace {

// The first match in list order wins, over all names of an option. The result points into the
// caller's list, so it holds only as long as that list is unchanged.
const Option *findOption(const QList<Option> &options, const QString &name, Qt::CaseSensitivity cs)
{
    for (const Option &option : options) {
        for (const QString &candidate : option.names) {
            if (candidate.compare(name, cs) == 0)
                return &option;
        }
    }
    return nullptr;
}

// A lone "-" does not count as an option and can serve as a value. A negative number such as "-5"
// does count as one, which is why numeric options test for a number as well.
bool isOptionArgument(const QString &argument)
{
    return argument.size() > 1 && argument.startsWith(QLatin1Char('-'));
}

QString valueHint(int type)
{
    switch (type) {
    case Option::Integer:
    case Option::UShort:
        return QStringLiteral(" <number>");
    case Option::Text:
        return QStringLiteral(" <text>");
    case Option::TextList:
        return QStringLiteral(" <text> ...");
    default:
        return QString();
    }
}

class Reporter
{
public:
    Reporter(int flags, const ProgramParameters::MessageCallback &callback)
        : m_enabled(flags & ProgramParameters::PrintMessages), m_callback(callback) {}

    void print(const QString &text, FILE *stream) const
    {
        if (!m_enabled)
            return;
        // A callback replaces the stream altogether, so it receives help and error texts alike,
        // without a mark that tells them apart.
        if (m_callback) {
            m_callback(text);
            return;
        }
        const QByteArray bytes = text.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
        std::fflush(stream);
    }

private:
    bool m_enabled;
    // Held by reference, so a Reporter must not outlive the callback it was made with. Here it
    // lives as long as one parseArguments call.
    const ProgramParameters::MessageCallback &m_callback;
};

} // namespace

QString ProgramParameters::helpText(const QString &program, const QList<Option> &options,
                                    OptionTextFunction optionText)
{
    QString text;
    if (!program_name.isEmpty())
        text += program_name + QLatin1Char('\n');
    text += QStringLiteral("Usage: %1 [options]\n").arg(program);
    for (const Option &option : options) {
        QStringList names;
        for (const QString &name : option.names)
            names << QLatin1Char('-') + name;
        const QString left = names.join(QStringLiteral(", ")) + valueHint(option.type);
        const QString description = optionText ? optionText(option) : option.description;
        // The width -28 aligns the names to the left and pads them to 28 columns; longer ones are
        // not cut and push their description to the right.
        text += QStringLiteral("  %1  %2\n").arg(left, -28).arg(description);
    }
    return text;
}

bool ProgramParameters::parseArguments(int argc, char **argv, const QList<Option> &options,
                                       Qt::CaseSensitivity cs, OptionTextFunction optionText,
                                       int flags, QMap<QString, QVariant> *values,
                                       const MessageCallback &callback, const QVariantMap &defaults)
{
    QStringList arguments;
    for (int i = 0; i < argc && argv && argv[i]; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return parseArguments(arguments, options, cs, optionText, flags, values, callback, defaults);
}

bool ProgramParameters::parseArguments(const QStringList &arguments, const QList<Option> &options,
                                       Qt::CaseSensitivity cs, OptionTextFunction optionText,
                                       int flags, QMap<QString, QVariant> *values,
                                       const MessageCallback &callback, const QVariantMap &defaults)
{
    const Reporter reporter(flags, callback);
    // Argument 0 is the program's path; its file name begins the messages, and the loop below
    // starts at 1.
    const QString program = arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
    auto reject = [&](const QString &message) {
        reporter.print(QStringLiteral("%1: %2\n").arg(program, message), stderr);
        return false;
    };

    // Values are collected first and written to the targets only when the whole command line is
    // accepted, so a rejected line leaves every variable as it was.
    struct Parsed { const Option *option; QVariant value; };
    QList<Parsed> parsed;
    QMap<QString, QVariant> unknown;

    for (int i = 1; i < arguments.size(); ++i) {
        const QString argument = arguments.at(i);
        if (!isOptionArgument(argument)) {
            reporter.print(QStringLiteral("%1: argument ignored: %2\n").arg(program, argument), stderr);
            continue;
        }
        const QString name = argument.mid(1);
        const bool hasNext = i + 1 < arguments.size();
        const Option *option = findOption(options, name, cs);
        if (!option) {
            if (!(flags & KeepUnknownOptions))
                return reject(QStringLiteral("unknown option -%1").arg(name));
            // With "-foo bar" the map gets foo as "bar"; with "-foo -x", or -foo at the end, it
            // gets foo as true and -x is parsed in its own turn. A repeated name keeps its last
            // value.
            if (hasNext && !isOptionArgument(arguments.at(i + 1)))
                unknown.insert(name, arguments.at(++i));
            else
                unknown.insert(name, true);
            continue;
        }
        switch (option->type) {
        case Option::Help:
            // Showing help also returns false, so the caller stops as it does for a rejected line
            // and no target is written. Without HelpOption the argument is accepted and has no
            // effect.
            if (flags & HelpOption) {
                reporter.print(helpText(program, options, optionText), stdout);
                return false;
            }
            break;
        case Option::Switch:
            parsed.append({option, true});
            break;
        case Option::Integer:
        case Option::UShort: {
            // Defaults are looked up by the option's first name, whichever of its names was typed.
            const QString key = option->names.value(0);
            bool isNumber = false;
            if (hasNext)
                arguments.at(i + 1).toInt(&isNumber, 10);
            // The default steps in when the number was left out. With a default for -port, "-port
            // -verbose" takes the default and leaves -verbose for the next round, "-port -5" takes
            // -5 as the value because it is a number, and "-port abc" takes abc, which is reported
            // below and becomes 0.
            if (defaults.contains(key) && (!hasNext || (!isNumber && isOptionArgument(arguments.at(i + 1))))) {
                parsed.append({option, defaults.value(key).toInt()});
                break;
            }
            if (!hasNext)
                return reject(QStringLiteral("option -%1 needs a number").arg(name));
            const QString text = arguments.at(++i);
            bool ok = false;
            // The unsigned short form accepts 0 to 65535, so 70000 fails here although it passed
            // the toInt test above. It is then reported and stored as 0, and the line is still
            // accepted.
            const int number = option->type == Option::UShort ? int(text.toUShort(&ok, 10)) : text.toInt(&ok, 10);
            if (!ok)
                reporter.print(QStringLiteral("%1: value of -%2 is not a number, 0 is used: %3\n")
                                   .arg(program, name, text), stderr);
            parsed.append({option, ok ? number : 0});
            break;
        }
        case Option::Text:
            if (!hasNext)
                return reject(QStringLiteral("option -%1 needs a value").arg(name));
            // The next argument is taken as it stands, even when it begins with a dash, so a text
            // value may look like an option.
            parsed.append({option, arguments.at(++i)});
            break;
        case Option::TextList: {
            QStringList list;
            // A repeated list option adds to what it had. For "-f a b -f c" the first entry holds
            // a, b and the second a, b, c; the loop ends with the latest earlier entry, which
            // already contains those before it.
            for (const Parsed &earlier : qAsConst(parsed)) {
                if (earlier.option == option)
                    list = earlier.value.toStringList();
            }
            // The list ends at the next argument that looks like an option or at the end of the
            // line, and it may be empty.
            while (i + 1 < arguments.size() && !isOptionArgument(arguments.at(i + 1)))
                list << arguments.at(++i);
            parsed.append({option, list});
            break;
        }
        default:
            return reject(QStringLiteral("option -%1 has an unsupported value type %2").arg(name).arg(option->type));
        }
    }

    // Entries are applied in command-line order, so the last use of a repeated option decides its
    // value.
    for (const Parsed &entry : qAsConst(parsed)) {
        const Option &option = *entry.option;
        // An option without a target is found only in the map. The casts below are unchecked: the
        // variable behind target must have exactly the type that belongs to option.type, such as
        // quint16 for UShort.
        if (option.target) {
            switch (option.type) {
            case Option::Switch:
                *static_cast<bool *>(option.target) = true;
                break;
            case Option::Integer:
                *static_cast<int *>(option.target) = entry.value.toInt();
                break;
            case Option::UShort:
                *static_cast<quint16 *>(option.target) = quint16(entry.value.toUInt());
                break;
            case Option::Text:
                *static_cast<QString *>(option.target) = entry.value.toString();
                break;
            case Option::TextList:
                *static_cast<QStringList *>(option.target) = entry.value.toStringList();
                break;
            default:
                break;
            }
        }
        if (values)
            values->insert(option.names.value(0), entry.value);
    }
    if (values) {
        // These keys cannot replace those of known options, because findOption matched none of the
        // options' names. Entries that the caller's map held before under other keys stay.
        for (auto it = unknown.cbegin(); it != unknown.cend(); ++it)
            values->insert(it.key(), it.value());
    }
    return true;
}
