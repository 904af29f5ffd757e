/*
 * Parses a command line in two steps: a reading pass that can fail, then a store step that cannot.
 * The pass looks up each dash argument in the caller's table and hands it to a reader chosen by
 * the option's type, or to the one for unknown names. These readers share the loop's index and
 * move it past the values they take. Help and error texts go through one reporter, which decides
 * whether and where they appear. The public functions only build these helpers and run them in
 * order.
 */
#include "programparameters.h"

#include <QFileInfo>

#include <cstdio>

QString program_name;
QString program_version;
QString build_time;

namespace {

// Returns a pointer into the caller's list, so the list must stay unchanged while the pointer is
// in use. If two options share a name, the earlier one in the table wins. Null means the name is
// unknown.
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

// A lone "-" is too short to be an option and so passes as a value. A negative number such as "-5"
// does count as an option here; readNumber makes its own exception for it.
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

// Holds the callback by reference, so the callback must outlive the reporter. Within
// parseArguments both last until the call returns.
class Reporter
{
public:
    Reporter(int flags, const ProgramParameters::MessageCallback &callback)
        : m_enabled(flags & ProgramParameters::PrintMessages), m_callback(callback) {}

    void print(const QString &text, FILE *stream) const
    {
        // Checked before the callback: without PrintMessages the callback hears nothing either.
        if (!m_enabled)
            return;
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
    const ProgramParameters::MessageCallback &m_callback;
};

// Writes one accepted value into the variable the option names.
void writeTarget(const Option &option, const QVariant &value)
{
    // The target has no type of its own, so the casts rely on the table pairing each type with the
    // right variable: bool for Switch, int for Integer, quint16 for UShort, QString for Text,
    // QStringList for TextList. A wrong pairing compiles but writes the wrong kind of object.
    switch (option.type) {
    // A switch can only turn its variable on. When it is not given, the variable keeps the value
    // the caller set beforehand.
    case Option::Switch:
        *static_cast<bool *>(option.target) = true;
        break;
    case Option::Integer:
        *static_cast<int *>(option.target) = value.toInt();
        break;
    case Option::UShort:
        *static_cast<quint16 *>(option.target) = quint16(value.toUInt());
        break;
    case Option::Text:
        *static_cast<QString *>(option.target) = value.toString();
        break;
    case Option::TextList:
        *static_cast<QStringList *>(option.target) = value.toStringList();
        break;
    default:
        break;
    }
}

// One pass over a command line. Values are collected first and written to the targets only
// when the whole command line is accepted (store), so a rejected line leaves every variable as
// it was. The read functions return false when the line is rejected.
class ArgumentReader
{
public:
    ArgumentReader(const QStringList &arguments, const QList<Option> &options, Qt::CaseSensitivity cs,
                   ProgramParameters::OptionTextFunction optionText, int flags, const Reporter &reporter,
                   const QVariantMap &defaults)
        : m_arguments(arguments), m_options(options), m_cs(cs), m_optionText(optionText), m_flags(flags),
          m_reporter(reporter), m_defaults(defaults),
          m_program(arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName())
    {
    }

    // Starts at 1 because the first argument is the program. An empty argument list is accepted
    // with nothing read.
    bool read()
    {
        for (int i = 1; i < m_arguments.size(); ++i) {
            const QString argument = m_arguments.at(i);
            // A stray value is reported but does not reject the line.
            if (!isOptionArgument(argument)) {
                m_reporter.print(QStringLiteral("%1: argument ignored: %2\n").arg(m_program, argument), stderr);
                continue;
            }
            // Only one dash is removed, so "--x" is looked up as "-x".
            const QString name = argument.mid(1);
            const Option *option = findOption(m_options, name, m_cs);
            // Both readers get the index by pointer and leave it on the last argument they used;
            // the loop's increment then goes to the next one. For "-a 1 -b", reading -a at 1
            // leaves the index at 2, and -b is read at 3.
            if (!(option ? readOption(*option, name, &i) : readUnknown(name, &i)))
                return false;
        }
        return true;
    }

    void store(QMap<QString, QVariant> *values) const
    {
        // Entries are replayed in command-line order, so the last one wins when an option is
        // repeated.
        for (const Parsed &entry : m_parsed) {
            const Option &option = *entry.option;
            if (option.target)
                writeTarget(option, entry.value);
            // The map key is the option's first name, whichever of its names was typed. An option
            // without a target still reaches the map.
            if (values)
                values->insert(option.names.value(0), entry.value);
        }
        if (values) {
            for (auto it = m_unknown.cbegin(); it != m_unknown.cend(); ++it)
                values->insert(it.key(), it.value());
        }
    }

private:
    // The pointer refers to the caller's table, which outlives the reader, and also serves as the
    // option's identity when entries are compared.
    struct Parsed
    {
        const Option *option;
        QVariant value;
    };

    bool hasNext(int i) const { return i + 1 < m_arguments.size(); }

    bool reject(const QString &message) const
    {
        m_reporter.print(QStringLiteral("%1: %2\n").arg(m_program, message), stderr);
        return false;
    }

    // An option the table lacks takes the following argument as its value unless that is an
    // option itself.
    bool readUnknown(const QString &name, int *i)
    {
        if (!(m_flags & ProgramParameters::KeepUnknownOptions))
            return reject(QStringLiteral("unknown option -%1").arg(name));
        // With "-x a -y", x gets the text "a" and y gets true. A repeated unknown option keeps its
        // last value.
        if (hasNext(*i) && !isOptionArgument(m_arguments.at(*i + 1)))
            m_unknown.insert(name, m_arguments.at(++*i));
        else
            m_unknown.insert(name, true);
        return true;
    }

    bool readOption(const Option &option, const QString &name, int *i)
    {
        switch (option.type) {
        case Option::Help:
            // A printed help text ends the pass like an error, so the caller sees false in both
            // cases. Without the flag the option is skipped and leaves no entry.
            if (m_flags & ProgramParameters::HelpOption) {
                m_reporter.print(ProgramParameters::helpText(m_program, m_options, m_optionText), stdout);
                return false;
            }
            return true;
        case Option::Switch:
            m_parsed.append({&option, true});
            return true;
        case Option::Integer:
        case Option::UShort:
            return readNumber(option, name, i);
        case Option::Text:
            // Unlike a list, a single text takes the next argument even if it begins with a dash,
            // so "-t -x" gives t the text "-x".
            if (!hasNext(*i))
                return reject(QStringLiteral("option -%1 needs a value").arg(name));
            m_parsed.append({&option, m_arguments.at(++*i)});
            return true;
        case Option::TextList:
            readTextList(option, i);
            return true;
        default:
            return reject(QStringLiteral("option -%1 has an unsupported value type %2").arg(name).arg(option.type));
        }
    }

    // An option with a default may stand without its number: at the end of the line, or before
    // another option that is no negative number.
    bool readNumber(const Option &option, const QString &name, int *i)
    {
        const QString key = option.names.value(0);
        bool isNumber = false;
        // Only tests whether the next argument is a number; the index stays where it is until the
        // value is really taken.
        if (hasNext(*i))
            m_arguments.at(*i + 1).toInt(&isNumber, 10);
        // With a default of 8 for p, "-p -x" stores 8 and leaves -x for the main loop, while "-p
        // -5" goes on to read -5 as the value. Defaults are looked up by the option's first name.
        if (m_defaults.contains(key) && (!hasNext(*i) || (!isNumber && isOptionArgument(m_arguments.at(*i + 1))))) {
            m_parsed.append({&option, m_defaults.value(key).toInt()});
            return true;
        }
        if (!hasNext(*i))
            return reject(QStringLiteral("option -%1 needs a number").arg(name));
        const QString text = m_arguments.at(++*i);
        bool ok = false;
        // The UShort conversion fails outside 0 to 65535, so "70000" or "-5" ends as 0 after the
        // message below, and the line is still accepted.
        const int number = option.type == Option::UShort ? int(text.toUShort(&ok, 10)) : text.toInt(&ok, 10);
        if (!ok)
            m_reporter.print(QStringLiteral("%1: value of -%2 is not a number, 0 is used: %3\n")
                                 .arg(m_program, name, text), stderr);
        m_parsed.append({&option, ok ? number : 0});
        return true;
    }

    // A repeated list option adds to what it was given before.
    void readTextList(const Option &option, int *i)
    {
        QStringList list;
        // Each entry holds the full list so far, because store lets the last entry replace the
        // earlier ones. "-f a b -f c" gives the entries [a, b] and [a, b, c].
        for (const Parsed &earlier : qAsConst(m_parsed)) {
            if (earlier.option == &option)
                list = earlier.value.toStringList();
        }
        // May take nothing: a list option directly followed by another option adds an entry with
        // no new texts.
        while (hasNext(*i) && !isOptionArgument(m_arguments.at(*i + 1)))
            list << m_arguments.at(++*i);
        m_parsed.append({&option, list});
    }

    // The references point at the caller's objects, so a reader must not outlive the
    // parseArguments call that made it.
    const QStringList &m_arguments;
    const QList<Option> &m_options;
    const Qt::CaseSensitivity m_cs;
    const ProgramParameters::OptionTextFunction m_optionText;
    const int m_flags;
    const Reporter &m_reporter;
    const QVariantMap &m_defaults;
    const QString m_program;
    QList<Parsed> m_parsed;
    QMap<QString, QVariant> m_unknown;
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
        // The negative width pads the names on the right to 28 characters, which lines up the
        // descriptions; longer names are not cut.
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
    // Stops at argc or at the first null pointer, and a null argv gives an empty list.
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
    ArgumentReader reader(arguments, options, cs, optionText, flags, reporter, defaults);
    if (!reader.read())
        return false;
    reader.store(values);
    return true;
}
