#ifndef MAILSTAGING_H
#define MAILSTAGING_H

#include <QDir>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// The mails of one inbox or queued run are written into the mail folder's staging folder
// kind + ".part", where the sending chain does not look. Once every mail is written the run
// lists its commands there and renames the folder to kind + ".done": from that rename on,
// the run's mails are sent and its commands are done with; before it, neither. The mails
// then go into the mail folder, the commands into "backup", and the folder goes. A start
// after a kill finishes a ".done" and drops a ".part", whose commands "temp" gives back.
class MailStaging
{
public:
    // Makes the staging folder of `kind` in `mail`; false when it cannot be made, and the run
    // then writes straight into the mail folder.
    bool begin(const QDir &mail, const QString &kind);
    bool isActive() const { return !m_part.path().isEmpty() && m_part.path() != QLatin1String("."); }
    QString kind() const { return m_kind; }

    // Where a mail that will be `published` in the mail folder waits meanwhile.
    QString stagedPath(const QString &published) const;
    // A mail written into the staging folder, and what follows it once the run is committed.
    void addMail(const QString &published, const std::function<void()> &written);
    // A command file whose mails are all written; it goes to "backup" with the commit.
    void addCommand(const QString &name) { m_commands << name; }
    const QStringList &commands() const { return m_commands; }

    // The command list and the rename to ".done"; then what followed the mails runs.
    void commit();
    // The staged mails into the mail folder; the paths they took, which stay taken until here.
    QStringList publish();
    // The staging folder removed; the paths of mails never published, no longer taken.
    QStringList end();

    // A left-over run of `kind` under the messaging root: a committed one finished, one that
    // was not committed dropped.
    static void recover(const QString &root, const QString &kind);

private:
    QString m_kind;
    QDir m_mail;
    // kind + ".part" until the commit, kind + ".done" after it.
    QDir m_part;
    // The command file names that go from the command folder's "temp" to "backup" with the commit.
    QStringList m_commands;
    // The path each written mail takes in the mail folder, kept taken until it is there.
    QStringList m_published;
    std::vector<std::function<void()>> m_written;
};

#endif
