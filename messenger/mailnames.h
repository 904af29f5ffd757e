#ifndef MAILNAMES_H
#define MAILNAMES_H

#include <QDir>
#include <QHash>
#include <QSet>
#include <QString>

// The names composed mails take in the mail folder. A name given out stays taken until the
// mail is there (written, or published from a run's staging folder) or given up, so that two
// mails written side by side on the pool never share one.
class MailNames
{
public:
    // The path of a free name for a mail of `base` in `mail`, taken from now on.
    QString take(const QDir &mail, const QString &base);
    void release(const QString &path) { m_taken.remove(path); }

private:
    // uniqueName for a composed mail, remembering per base where the numbered names end.
    QString freeName(const QDir &mail, const QString &base);

    QHash<QString, int> m_hints;
    QSet<QString> m_taken;
};

#endif
