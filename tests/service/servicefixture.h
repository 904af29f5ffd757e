#ifndef QUV_SERVICEFIXTURE_H
#define QUV_SERVICEFIXTURE_H

// Runs the test service program through its whole life cycle on a real database: the shell
// fixture's private system folders, settings that name the database, and readers for what the
// service leaves behind (data folder, logs, lock file, rows).

#include "dbfixture.h"
#include "shellfixture.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <sys/mount.h>

class ServiceFixture : public ShellFixture
{
public:
    bool init(QString *error)
    {
        if (!ShellFixture::init(error))
            return false;
        return installTranslations(error);
    }

    // Common settings naming the database of a connection URL of the test database fixture.
    static QByteArray commonSettings(const QString &url, const QByteArray &extra = QByteArray())
    {
        return "companiesCount = 1\nconnectionName = Services\nconnectionId = Services\nlanguage = en\n"
            + QuvTest::connectionSettings(url) + extra;
    }

    // The folders scripts/run.sh gives a program under `run`: run/settings (named by -home) with
    // the common file on SQLite (plus `commonExtra`) and the per-service file `<serviceId>.ini`,
    // and system settings found through XDG_CONFIG_DIRS (set in `env`) that name this fixture's
    // data folder, where it looks for the logs. Gives the arguments that start a program there,
    // none when the folders cannot be made.
    QStringList writeRunFolder(const QString &run, const QString &serviceId, const QByteArray &special,
                               QProcessEnvironment *env, const QByteArray &commonExtra = QByteArray()) const
    {
        if (!QDir().mkpath(run + QStringLiteral("/settings")) || !QDir().mkpath(run + QStringLiteral("/xdg/QuvZarn")))
            return {};
        writeFile(run + QStringLiteral("/settings/quvservices.ini"),
                  "companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\n"
                  "dbName = " + QFile::encodeName(run) + "/service.db\nlanguage = en\n" + commonExtra);
        writeFile(run + QStringLiteral("/settings/") + serviceId + QStringLiteral(".ini"), special);
        writeFile(run + QStringLiteral("/xdg/QuvZarn/Server.conf"), "[General]\nDataDir=" + QFile::encodeName(dir()) + "/data\n");
        env->insert(QStringLiteral("XDG_CONFIG_DIRS"), run + QStringLiteral("/xdg"));
        return {QStringLiteral("-e"), QStringLiteral("-home"), run + QStringLiteral("/settings")};
    }

    static QString commonIniFile() { return QStringLiteral("/etc/quvzarn/quvservices.ini"); }
    static QString specialIniFile() { return QStringLiteral("/etc/quvzarn/quvmessengerservice.ini"); }
    static void writeSpecialSettings(const QByteArray &text) { writeFile(specialIniFile(), text); }

    QString logDir() const { return dataDir() + QStringLiteral("/log"); }
    QString lockFile() const { return dataDir() + QStringLiteral("/quvmessengerservice.lock"); }
    QStringList logFiles(const QString &pattern = QStringLiteral("*")) const
    {
        return QDir(logDir()).entryList({pattern}, QDir::Files, QDir::Name);
    }

    static bool waitFor(const std::function<bool()> &condition, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(10);
        }
        return true;
    }
    // Waits until the file holds `text` `count` times.
    static bool waitForText(const QString &path, const QByteArray &text, int count = 1, int timeoutMs = 10000)
    {
        return waitFor([&] { return readFile(path).count(text) >= count; }, timeoutMs);
    }

    // Starts the daemon and waits for its start line; its process id, or 0.
    qint64 startDaemon(const QProcessEnvironment &env)
    {
        const int before = trace(QStringLiteral("start ")).size();
        const Result result = run({}, env);
        if (!result.finished || result.exitCode != 0) {
            qWarning("launcher: exit %d, %s", result.exitCode, result.err.constData());
            return 0;
        }
        return trace(QStringLiteral("start ")).size() == before + 1
            ? startFields(before).value(QStringLiteral("pid")).toLongLong()
            : 0;
    }
    qint64 startDaemon() { return startDaemon(environment()); }

    // The rows of a read. A read that meets the program's write lock on an embedded database
    // past the driver's busy time (a loaded machine) is read again: a passing lock is no content,
    // and an empty list for it made a table look emptied.
    static QList<QVariantMap> rows(QSqlDatabase db, const QString &sql)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            QList<QVariantMap> result;
            QSqlQuery query(db);
            const bool done = query.exec(sql);
            while (done && query.next()) {
                QVariantMap row;
                for (int i = 0; i < query.record().count(); ++i)
                    row.insert(query.record().fieldName(i), query.value(i));
                result.append(row);
            }
            const QSqlError error = query.lastError();
            if (done && error.type() == QSqlError::NoError)
                return result;
            const bool locked = error.nativeErrorCode() == QLatin1String("5")
                || error.text().contains(QLatin1String("database is locked"));
            if (!locked || clock.elapsed() > 30000) {
                qWarning() << "ServiceFixture::rows:" << sql << error.text();
                return result;
            }
            QThread::msleep(20);
        }
    }
    static QList<QVariantMap> monitorRows(QSqlDatabase db)
    {
        return rows(db, QStringLiteral("select * from quv_cc_service_monitor order by id"));
    }

private:
    // The service loads its translations from /usr/local/lib64/quv/translations; inside the
    // namespace a file system of our own over /usr/local holds them.
    static bool installTranslations(QString *error)
    {
        // Once per process, also when fixtures of several threads ask at the same time.
        static const QString failure = mountTranslations();
        if (!failure.isEmpty())
            *error = failure;
        return failure.isEmpty();
    }
    // The reason when the translations could not be put in place; empty on success.
    static QString mountTranslations()
    {
        if (::mount("tmpfs", "/usr/local", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return QStringLiteral("mount tmpfs on /usr/local failed");
        const QString folder = QStringLiteral("/usr/local/lib64/quv/translations");
        QDir().mkpath(folder);
        if (!QFile::copy(QStringLiteral(QUV_TEST_QM_DIR "/quv4_en.qm"), folder + QStringLiteral("/quv4_en.qm")))
            return QStringLiteral("no compiled translation in " QUV_TEST_QM_DIR);
        return QString();
    }
};

#endif
