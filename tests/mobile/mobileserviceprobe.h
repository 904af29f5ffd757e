#ifndef QUV_MOBILESERVICEPROBE_H
#define QUV_MOBILESERVICEPROBE_H

// The mobile service object run inside the test process: its settings in a temporary folder
// (the absolute path as its home), its main connection opened its own way on a database of the
// test database fixture, tables made from the catalogue as the service makes them.

#include "databasedriver.h"
#include "dbfixture.h"
#include "mobileservice.h"
#include "quvservices.h"

#include <QFile>
#include <QTemporaryDir>

class MobileServiceProbe : public MobileService
{
public:
    MobileServiceProbe()
        : MobileService(0, nullptr, QString())
    {
        setHome(m_home.path());
    }

    QString homePath() const { return m_home.path(); }

    bool configure(const QuvTest::DbFixture &db, const QByteArray &special = QByteArray())
    {
        const QByteArray common = "companiesCount = 1\nconnectionName = Services\nconnectionId = Services\nlanguage = en\n"
            + QuvTest::connectionSettings(db.url());
        if (!write(m_home.filePath(QStringLiteral("quvservices.ini")), common)
            || !write(m_home.filePath(QStringLiteral("quvmobileservice.ini")), special))
            return false;
        loadSettingsCommon();
        loadSettings();
        if (!connectToDatabase())
            return false;
        for (const char *table : {"quv_global_settings", "quv_server_services"}) {
            if (!databaseDriver()->updateTable(globalDatabase(), QUVServices::table(QLatin1String(table)), false))
                return false;
        }
        return true;
    }
    QStringList iniKeys() const { return iniKeysFromDb(); }

    static bool write(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    }

private:
    QTemporaryDir m_home;
};

#endif
