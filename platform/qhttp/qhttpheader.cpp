/*
 * Keeps the name and value lines of an HTTP header in a shared record and converts them from and
 * to text. Reading goes through parse, which cuts the text into lines, joins folded ones and hands
 * the rest to the virtual parseLine; a derived type overrides that to take its start line as
 * number 0. Writing goes through linesToString, which passes names and values through
 * qHttpOneLine. Lookups walk the list from the front and ignore case, and a copy shares the record
 * until one side writes.
 */
#include "qhttpheader.h"
#include "qhttpheader_p.h"

// Needs a number on both sides of the first dot: "HTTP/1.1" has its dot at index 6 and gives 1 and
// 1, while "HTTP/1", "HTTP/10.1" and "HTTP/1.1.1" fail. The outputs are written only on success,
// so a false return leaves the caller's values alone.
bool qHttpParseVersion(const QString &text, int *major, int *minor)
{
    if (!text.startsWith(QLatin1String("HTTP/")))
        return false;
    const int dot = text.indexOf(QLatin1Char('.'), 5);
    if (dot < 0)
        return false;
    bool okMajor = false;
    bool okMinor = false;
    const int ma = text.midRef(5, dot - 5).toInt(&okMajor);
    const int mi = text.midRef(dot + 1).toInt(&okMinor);
    if (!okMajor || !okMinor || ma < 0 || mi < 0 || ma > 9 || mi > 9)
        return false;
    *major = ma;
    *minor = mi;
    return true;
}

// Each CR and each LF becomes one blank, so a CR LF pair leaves two. The length never changes,
// which linesToString relies on when it sizes its buffer from the raw text.
QString qHttpOneLine(const QString &text)
{
    // One pass over the text: nearly every value is written as it is.
    const QChar *c = text.constData();
    const QChar *end = c + text.size();
    while (c != end && *c != QLatin1Char('\r') && *c != QLatin1Char('\n'))
        ++c;
    if (c == end)
        return text;
    QString out = text;
    out.replace(QLatin1Char('\r'), QLatin1Char(' '));
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return out;
}

namespace {

// Header text is bytes read as Latin-1, so only blanks and tabs may surround a name or value:
// 0xA0, a blank to Unicode, belongs to the value.
QStringRef withoutBlanks(const QStringRef &text)
{
    const auto blank = [&text](int i) { return text.at(i) == QLatin1Char(' ') || text.at(i) == QLatin1Char('\t'); };
    int from = 0;
    int to = text.size();
    while (from < to && blank(from))
        ++from;
    while (to > from && blank(to - 1))
        --to;
    // The result points into the caller's string and must not outlive it; a text of blanks alone
    // gives an empty reference.
    return text.mid(from, to - from);
}

} // namespace

QHttpHeader::QHttpHeader()
    : d(new QHttpHeaderData)
{
}

QHttpHeader::QHttpHeader(const QHttpHeader &other) = default;

QHttpHeader::QHttpHeader(const QString &text)
    : d(new QHttpHeaderData)
{
    // Inside this constructor the virtual call in parse reaches QHttpHeader::parseLine, so here
    // the first line must be a name and value line too. Derived types call parse from their own
    // constructors instead.
    d->valid = parse(text);
}

QHttpHeader::~QHttpHeader() = default;

QHttpHeader &QHttpHeader::operator=(const QHttpHeader &other) = default;

void QHttpHeader::setValue(const QString &key, const QString &value)
{
    for (auto &pair : d->values) {
        if (pair.first.compare(key, Qt::CaseInsensitive) == 0) {
            pair.second = value;
            return;
        }
    }
    d->values.append(qMakePair(key, value));
}

void QHttpHeader::setValues(const QList<QPair<QString, QString>> &values)
{
    d->values = values;
}

void QHttpHeader::addValue(const QString &key, const QString &value)
{
    d->values.append(qMakePair(key, value));
}

QList<QPair<QString, QString>> QHttpHeader::values() const
{
    return d->values;
}

bool QHttpHeader::hasKey(const QString &key) const
{
    for (const auto &pair : d->values) {
        if (pair.first.compare(key, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QStringList QHttpHeader::keys() const
{
    QStringList keys;
    for (const auto &pair : d->values) {
        if (!keys.contains(pair.first, Qt::CaseInsensitive))
            keys.append(pair.first);
    }
    return keys;
}

QString QHttpHeader::value(const QString &key) const
{
    for (const auto &pair : d->values) {
        if (pair.first.compare(key, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return QString();
}

QStringList QHttpHeader::allValues(const QString &key) const
{
    QStringList all;
    for (const auto &pair : d->values) {
        if (pair.first.compare(key, Qt::CaseInsensitive) == 0)
            all.append(pair.second);
    }
    return all;
}

void QHttpHeader::removeValue(const QString &key)
{
    for (int i = 0; i < d->values.size(); ++i) {
        if (d->values.at(i).first.compare(key, Qt::CaseInsensitive) == 0) {
            d->values.removeAt(i);
            return;
        }
    }
}

void QHttpHeader::removeAllValues(const QString &key)
{
    // Walks backwards so that a removal shifts only entries already checked; going forwards, the
    // second of two adjacent matches would move into the freed index and be skipped.
    for (int i = d->values.size() - 1; i >= 0; --i) {
        if (d->values.at(i).first.compare(key, Qt::CaseInsensitive) == 0)
            d->values.removeAt(i);
    }
}

bool QHttpHeader::hasContentLength() const
{
    return hasKey(QStringLiteral("content-length"));
}

// A missing, malformed, negative or too large value gives 0, the same as a real zero;
// hasContentLength tells whether the line is there at all.
uint QHttpHeader::contentLength() const
{
    return value(QStringLiteral("content-length")).trimmed().toUInt();
}

void QHttpHeader::setContentLength(int len)
{
    setValue(QStringLiteral("Content-Length"), QString::number(len));
}

bool QHttpHeader::hasContentType() const
{
    return hasKey(QStringLiteral("content-type"));
}

QString QHttpHeader::contentType() const
{
    const QString type = value(QStringLiteral("content-type"));
    const int semicolon = type.indexOf(QLatin1Char(';'));
    return (semicolon < 0 ? type : type.left(semicolon)).trimmed();
}

void QHttpHeader::setContentType(const QString &type)
{
    setValue(QStringLiteral("Content-Type"), type);
}

QString QHttpHeader::linesToString() const
{
    // Written once per message that crosses a thread or a process: sized first, then filled,
    // so the text is allocated once.
    int size = 0;
    // The 4 stands for ": " and CR LF, so "Host" with "a" counts 4 + 1 + 4 = 9 characters. The 2
    // reserved on top hold the empty line that toString appends.
    for (const auto &pair : d->values)
        size += pair.first.size() + pair.second.size() + 4;
    QString text;
    text.reserve(size + 2);
    for (const auto &pair : d->values) {
        text += qHttpOneLine(pair.first);
        text += QLatin1String(": ");
        text += qHttpOneLine(pair.second);
        text += QLatin1String("\r\n");
    }
    return text;
}

QString QHttpHeader::toString() const
{
    QString text = linesToString();
    text += QLatin1String("\r\n");
    return text;
}

bool QHttpHeader::isValid() const
{
    return d->valid;
}

int QHttpHeader::majorVersion() const
{
    return d->majorVersion;
}

int QHttpHeader::minorVersion() const
{
    return d->minorVersion;
}

// On false the lines read so far stay in the record, and the caller turns the result into the
// valid flag. Empty text gives true, so derived types also check that a start line was read.
bool QHttpHeader::parse(const QString &text)
{
    d->values.clear();
    int number = 0;
    bool inLines = false;
    for (int at = 0; at <= text.size();) {
        int end = text.indexOf(QLatin1Char('\n'), at);
        if (end < 0)
            end = text.size();
        QStringRef line = text.midRef(at, end - at);
        at = end + 1;
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.isEmpty()) {
            // A leading empty line is tolerated as in most readers; the first one after the
            // start line ends the header.
            if (inLines)
                break;
            continue;
        }
        inLines = true;
        const QChar first = line.at(0);
        // Number 0 is exempt, so a first line with a leading blank is not taken for a fold. "X: a"
        // followed by " b" gives the value "a b"; a fold straight after a start line has no value
        // to extend and fails.
        if (number > 0 && (first == QLatin1Char(' ') || first == QLatin1Char('\t'))) {
            // A folded line continues the value of the line before it.
            if (d->values.isEmpty())
                return false;
            QString &value = d->values.last().second;
            value += QLatin1Char(' ');
            value += withoutBlanks(line);
            continue;
        }
        if (!parseLine(line.toString(), number++))
            return false;
    }
    return true;
}

bool QHttpHeader::parseLine(const QString &line, int)
{
    // Only the first colon splits, so "Host: a:80" gives "Host" and "a:80".
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    const QStringRef name = withoutBlanks(line.leftRef(colon));
    if (name.isEmpty())
        return false;
    d->values.append(qMakePair(name.toString(), withoutBlanks(line.midRef(colon + 1)).toString()));
    return true;
}

void QHttpHeader::setValid(bool valid)
{
    d->valid = valid;
}
