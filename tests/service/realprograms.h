#ifndef QUV_REALPROGRAMS_H
#define QUV_REALPROGRAMS_H

// The six service programs as scripts/run.sh starts them: each in a program folder of its own
// with the fakes of the programs it starts beside it, its settings in run/settings named by
// -home, SQLite in run/service.db, the data folder from the system settings that
// XDG_CONFIG_DIRS finds.

#include "serviceprogram.h"

#include <QDirIterator>
#include <QSqlDatabase>

struct RealProgram
{
    QString id;
    QByteArray className;
    QString displayName;
    QList<QPair<QString, QString>> programs;
    // Whether its start opens proxies, whose workers talk to it over channel sockets.
    bool proxies = false;
};

inline QList<RealProgram> realPrograms()
{
    const QString fakes = QStringLiteral(QUV_FAKES_BIN_DIR);
    const QPair<QString, QString> automation{fakes + QStringLiteral("/quvautomation4"), QStringLiteral("quvautomation4")};
    return {
        {QStringLiteral("quvmessengerservice"), "MessengerService", QStringLiteral("Quv Zarn Messenger Service"),
         {{QStringLiteral(QUV_MESSENGER_PROGRAM), QStringLiteral("quvmessengerservice")}}, false},
        {QStringLiteral("quvwsservice"), "WSService", QStringLiteral("Quv Zarn WS Service"),
         {{QStringLiteral(QUV_WS_PROGRAM), QStringLiteral("quvwsservice")},
          {fakes + QStringLiteral("/fakehttpbackend"), QStringLiteral("quvautomation4")}}, true},
        {QStringLiteral("quvexchangeservice"), "ExchangeService", QStringLiteral("Quv Zarn Exchange Service"),
         {{QStringLiteral(QUV_EXCHANGE_PROGRAM), QStringLiteral("quvexchangeservice")}, automation,
          {fakes + QStringLiteral("/fakeexchangeworker"), QStringLiteral("fakeexchangeworker")}}, true},
        {QStringLiteral("quvmobileservice"), "MobileService", QStringLiteral("Quv Zarn Mobile Service"),
         {{QStringLiteral(QUV_MOBILE_PROGRAM), QStringLiteral("quvmobileservice")}, automation,
          {fakes + QStringLiteral("/quvmobile"), QStringLiteral("quvmobile")}}, true},
        {QStringLiteral("quvsqlqueueservice"), "SqlQueueService", QStringLiteral("Quv Zarn Sql Queue Service"),
         {{QStringLiteral(QUV_SQLQUEUE_PROGRAM), QStringLiteral("quvsqlqueueservice")}}, false},
        {QStringLiteral("quvschedulerservice"), "SchedulerService", QStringLiteral("Quv Zarn Scheduler Service"),
         {{QStringLiteral(QUV_SCHEDULER_PROGRAM), QStringLiteral("quvschedulerservice")}, automation,
          {fakes + QStringLiteral("/quvjobhost"), QStringLiteral("quvjobhost")}}, false},
    };
}

inline RealProgram realProgram(const QString &id)
{
    for (const RealProgram &program : realPrograms()) {
        if (program.id == id)
            return program;
    }
    return RealProgram();
}

// One program's folders and settings as run.sh makes them.
class RealProgramFixture : public ProgramFixture
{
public:
    bool init(QString *error, const RealProgram &program)
    {
        m_program = program;
        if (!ProgramFixture::init(error, program.id, QStringLiteral(QUV_SERVICE_TEST_DIR), program.programs))
            return false;
        return QDir().mkpath(fakeDir());
    }

    QString run() const { return dir() + QStringLiteral("/run"); }
    QString settingsDir() const { return run() + QStringLiteral("/settings"); }
    QString specialFile() const { return settingsDir() + QLatin1Char('/') + m_program.id + QStringLiteral(".ini"); }
    QString fakeDir() const { return dir() + QStringLiteral("/fake"); }
    QString lockFile() const { return serviceDataDir() + QLatin1Char('/') + m_program.id + QStringLiteral(".lock"); }
    QString controlSocket() const { return socketFile(encodedName()); }
    QString encodedName() const
    {
        QString result;
        for (const QChar c : m_program.displayName.toLower()) {
            if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
                result.append(c);
        }
        return result;
    }

    // What the program needs to start: its listening ports (free ones), the worker settings,
    // and `extra` after them, so that a row's value of a key wins.
    QByteArray specialSettings(const QByteArray &extra = QByteArray()) const
    {
        QByteArray text = "logLevel = Debug\ninternalPort = " + QByteArray::number(freePort()) + "\n";
        if (m_program.id == QLatin1String("quvmessengerservice"))
            text += "messagingFolder = " + QFile::encodeName(run()) + "/messages\n";
        else if (m_program.id == QLatin1String("quvwsservice"))
            text += "wsHttpPort = " + QByteArray::number(freePort()) + "\ninitialPoolSize = 1\n";
        else if (m_program.id == QLatin1String("quvexchangeservice"))
            text += "protocolsCount = 1\nprotocolsName0 = p\nprotocolsPluginName0 = x\nprotocolsTransferType0 = http\n"
                    "initialPoolSize = 1\nprotocolsPort0 = " + QByteArray::number(freePort()) + "\n";
        else if (m_program.id == QLatin1String("quvmobileservice"))
            text += "mobileHttpPort = " + QByteArray::number(freePort()) + "\ninitialPoolSize = 1\nproxyPassword = "
                + QByteArray("0123456789abcdef0123456789abcdef").toBase64() + "\n";
        return text + extra;
    }
    QByteArray commonExtra() const
    {
        return "automationPath = " + QFile::encodeName(programDir()) + "/quvautomation4\n";
    }
    // The run folder with the settings; the arguments of a foreground run there.
    QStringList prepare(QProcessEnvironment *env, const QByteArray &extra = QByteArray())
    {
        *env = environment();
        env->insert(QStringLiteral("QUV_FAKE_CHILD_DIR"), fakeDir());
        return writeRunFolder(run(), m_program.id, specialSettings(extra), env, commonExtra());
    }

    // The channel folders of the proxies in the per-user temporary folder.
    QStringList channelFolders() const
    {
        QStringList folders;
        QDirIterator it(dir(), {QStringLiteral("proxy-*")}, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            folders << it.next();
        return folders;
    }
    QStringList crashLogs() const
    {
        return QDir(serviceDataDir() + QStringLiteral("/log")).entryList({QStringLiteral("*.crash")}, QDir::Files);
    }
    // The rows of the service in the run folder's database: its registration and monitor row.
    QList<QVariantMap> serviceRows(const QString &table) const
    {
        QList<QVariantMap> result;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("realprogram"));
            db.setDatabaseName(run() + QStringLiteral("/service.db"));
            if (db.open())
                result = rows(db, QStringLiteral("select * from %1 where service = '%2'").arg(table, m_program.id));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("realprogram"));
        return result;
    }

    const RealProgram &realProgram() const { return m_program; }

private:
    RealProgram m_program;
};

#endif
