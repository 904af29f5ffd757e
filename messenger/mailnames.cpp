#include "mailnames.h"

#include "messagefiles.h"

#include <QFile>

#include <sys/stat.h>

QString MailNames::take(const QDir &mail, const QString &base)
{
    const QString path = mail.filePath(freeName(mail, base));
    m_taken.insert(path);
    return path;
}

QString MailNames::freeName(const QDir &mail, const QString &base)
{
    const QString plain = MessageFiles::numberedName(base, 0, QStringLiteral("xml"));
    const QString plainPath = mail.filePath(plain);
    struct stat st;
    if (::lstat(QFile::encodeName(plainPath).constData(), &st) != 0 && !m_taken.contains(plainPath)) {
        m_hints.remove(base);
        return plain;
    }
    // Many mails for one receiver (a backlog, a large notification run) would otherwise test
    // every numbered name from 1 on for each new mail: quadratic in the backlog. The search goes
    // on from the last number given out; a name freed below it is simply not reused.
    if (m_hints.size() > 10000)
        m_hints.clear();
    const QString name = MessageFiles::freeName(mail, base, QStringLiteral("xml"), qMax(1, m_hints.value(base)), &m_taken);
    m_hints.insert(base, name.mid(base.size() + 1).section(QLatin1Char('.'), 0, 0).toInt() + 1);
    return name;
}
