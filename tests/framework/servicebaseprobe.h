#ifndef QUV_SERVICEBASEPROBE_H
#define QUV_SERVICEBASEPROBE_H

// A service object of the messenger's id run inside the test process: settings in a temporary
// folder (its absolute path as the home), the main connection opened the service's own way on
// a database of the test database fixture, and the protected operations that the tests drive.

#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "inisettings.h"
#include "quvservicebase.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"

#include <QFile>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

class ServiceBaseProbe : public QUVServiceBase
{
public:
    ServiceBaseProbe()
        : QUVServiceBase(0, nullptr, QUVServices::baseName(QUVServices::SvcMessenger), QString())
    {
        setServiceId(QUVServices::id(QUVServices::SvcMessenger));
        setSpecialIni(serviceId() + QStringLiteral(".ini"));
        setHome(m_home.path());
        IniSettings::setCryptFunctions(
            [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
            [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });
    }

    QString commonIniPath() const { return m_home.filePath(QStringLiteral("quvservices.ini")); }
    QString specialIniPath() const { return m_home.filePath(QStringLiteral("quvmessengerservice.ini")); }

    // Common settings naming the database of a fixture URL, then the service's settings read.
    bool configure(const QString &url, const QByteArray &special = QByteArray())
    {
        const QUrl u(url);
        QByteArray text = "companiesCount = 1\nconnectionName = Services\nconnectionId = Services\nlanguage = en\n"
                          "endpoint = https://agency.example/endpoint\n";
        if (u.scheme() == QLatin1String("sqlite")) {
            text += "dbType = sqlite\ndbName = " + QFile::encodeName(u.path(QUrl::FullyDecoded)) + '\n';
        } else {
            text += "dbType = postgresql\nhost = " + u.host().toUtf8() + "\nport = " + QByteArray::number(u.port(5432))
                + "\ndbName = " + u.path(QUrl::FullyDecoded).mid(1).toUtf8() + "\nusername = "
                + u.userName(QUrl::FullyDecoded).toUtf8() + "\npassword = " + u.password(QUrl::FullyDecoded).toUtf8()
                + '\n';
        }
        if (!write(commonIniPath(), text) || !write(specialIniPath(), special))
            return false;
        loadSettingsCommon();
        loadSettings();
        return true;
    }
    // Settings without a database: what the internal channel needs.
    bool configureSettings(const QByteArray &special)
    {
        if (!write(commonIniPath(), "language = en\n") || !write(specialIniPath(), special))
            return false;
        loadSettingsCommon();
        loadSettings();
        return true;
    }
    bool connect() { return connectToDatabase(); }
    // Makes a table of the catalogue on the main connection, as a service of the product would.
    bool createTable(const QString &name)
    {
        return databaseDriver() && databaseDriver()->updateTable(globalDatabase(), QUVServices::table(name), false);
    }

    static bool write(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    }

    int reloads = 0;

    using QUVServiceBase::getSmtpSettings;
    using QUVServiceBase::internalStop;
    using QUVServiceBase::loadSettings;
    using QUVServiceBase::setRegistersDependentCompanies;

    void callReloadSettings() { reloadSettings(); }
    void callReconnectDatabase() { reconnectDatabase(); }
    MessagingSender *senderOf(const QString &owner) { return messagingSender(owner); }
    void callProcessCommand(int code) { processCommand(code); }
    void runTokenSlot(const char *slot, const QString &token)
    {
        QMetaObject::invokeMethod(this, slot, Qt::DirectConnection, Q_ARG(QString, token));
    }
    QVariantMap externalConnectionsBySlot(QSqlDatabase db)
    {
        QVariantMap map{{QStringLiteral("stale"), 1}};
        QMetaObject::invokeMethod(this, "externalConnections", Qt::DirectConnection, Q_ARG(QSqlDatabase, db),
                                  Q_ARG(QVariantMap &, map));
        return map;
    }

protected:
    void reloadSettings() override
    {
        ++reloads;
        QUVServiceBase::reloadSettings();
    }

private:
    QTemporaryDir m_home;
};

// Every message of the process while it lives, to show what reached the log.
class LogCapture
{
public:
    LogCapture() { s_lines.clear(); m_previous = qInstallMessageHandler(&LogCapture::handle); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static QStringList lines() { return s_lines; }
    static bool contains(const QString &text)
    {
        for (const QString &line : s_lines) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { s_lines.append(message); }
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

#endif
