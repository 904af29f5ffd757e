#include "mailstaging.h"

#include "messagefiles.h"

#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <cstdio>

namespace {

const char StagingManifest[] = "commands";

QString stagingPath(const QDir &mail, const QString &kind, bool committed)
{
    return mail.filePath(kind + (committed ? QStringLiteral(".done") : QStringLiteral(".part")));
}

// Empties and removes a staging folder; its files are copies nobody needs any more.
void removeStaging(const QString &path)
{
    QDir dir(path);
    if (!QFileInfo(path).isDir() || QFileInfo(path).isSymLink())
        return;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(name);
    if (!QDir().rmdir(path))
        qWarning().noquote() << "MessagingProcessor: staging folder " + path + " could not be removed";
}

// Moves a staged mail to `target`, or beside it under the next free number when the name was
// taken meanwhile: a staged mail is never dropped for a name.
bool publishMail(const QString &staged, const QString &target)
{
    if (MessageFiles::renameIntoFreeName(staged, target))
        return true;
    const QFileInfo info(target);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QString free =
            info.dir().filePath(MessageFiles::freeName(info.dir(), info.completeBaseName(), info.suffix(), 1));
        if (MessageFiles::renameKeepingTarget(staged, free))
            return true;
    }
    qWarning().noquote() << "MessagingProcessor: staged mail " + staged + " could not be moved to the mail folder";
    return false;
}

// The commands a committed run listed, from its "temp" to its "backup".
void finishCommands(const QDir &staged, const QString &root, const QString &kind)
{
    QFile file(staged.filePath(QLatin1String(StagingManifest)));
    const QByteArray manifest = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const QDir commands(root + QLatin1Char('/') + kind);
    const QDir temp(commands.filePath(QStringLiteral("temp")));
    const QDir backup = MessageFiles::subdir(commands, QStringLiteral("backup"));
    for (const QByteArray &encoded : manifest.split('\0')) {
        const QString name = QFile::decodeName(encoded);
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || !QFileInfo::exists(temp.filePath(name)))
            continue;
        // A move stopped between its link and its unlink is finished by either call.
        if (!MessageFiles::runMove(temp.filePath(name), backup.filePath(name)))
            MessageFiles::move(temp.filePath(name), backup.filePath(name));
    }
}

} // namespace

bool MailStaging::begin(const QDir &mail, const QString &kind)
{
    m_kind = kind;
    m_mail = mail;
    const QString part = stagingPath(mail, kind, false);
    if (!QDir().mkdir(part)) {
        // Written straight into the mail folder the mails are not lost, only the run's
        // all-or-nothing against a kill.
        qWarning().noquote() << "MessagingProcessor: staging folder " + part + " could not be made; mails are written "
                                "straight into the mail folder";
        return false;
    }
    m_part = QDir(part);
    return true;
}

QString MailStaging::stagedPath(const QString &published) const
{
    return m_part.filePath(QFileInfo(published).fileName());
}

void MailStaging::addMail(const QString &published, const std::function<void()> &written)
{
    m_published << published;
    if (written)
        m_written.push_back(written);
}

void MailStaging::commit()
{
    QByteArray manifest;
    for (const QString &name : qAsConst(m_commands))
        manifest += QFile::encodeName(name) + '\0';
    QFile file(m_part.filePath(QLatin1String(StagingManifest)));
    // Without its list a finished folder still gives its mails at a restart; only its
    // commands would be taken up again.
    if (!file.open(QIODevice::WriteOnly) || file.write(manifest) != manifest.size() || !file.flush())
        qWarning().noquote() << "MessagingProcessor: the command list of " + m_part.path() + " could not be written";
    file.close();
    const QString done = stagingPath(m_mail, m_kind, true);
    if (::rename(QFile::encodeName(m_part.path()).constData(), QFile::encodeName(done).constData()) == 0)
        m_part = QDir(done);
    else
        qWarning().noquote() << "MessagingProcessor: staging folder " + m_part.path() + " could not be committed";
    MessageFiles::stopPoint(m_kind == QLatin1String("inbox") ? "inbox-committed" : "queue-committed");
    for (const std::function<void()> &written : m_written)
        written();
    m_written.clear();
}

QStringList MailStaging::publish()
{
    for (const QString &target : qAsConst(m_published))
        publishMail(stagedPath(target), target);
    QStringList published;
    published.swap(m_published);
    return published;
}

QStringList MailStaging::end()
{
    QStringList left;
    left.swap(m_published);
    if (isActive())
        removeStaging(m_part.path());
    return left;
}

void MailStaging::recover(const QString &root, const QString &kind)
{
    const QDir mail(root + QStringLiteral("/mail"));
    const QString done = stagingPath(mail, kind, true);
    if (QFileInfo(done).isDir() && !QFileInfo(done).isSymLink()) {
        qInfo().noquote() << "MessagingProcessor: finishing the committed run " + done;
        const QDir staged(done);
        for (const QString &name : staged.entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name))
            publishMail(staged.filePath(name), mail.filePath(name));
        finishCommands(staged, root, kind);
        removeStaging(done);
    }
    removeStaging(stagingPath(mail, kind, false));
}
