// The gateway's side for bench/twofaqr.sh:
//   bench_twofaqr PORT FOLDER   the mobile service object with its gateway on PORT, its main
//                               connection on a SQLite file in FOLDER, one user with an issued
//                               enrolment and the installation's key file in FOLDER. Writes
//                               FOLDER/body.json (the "getTwoFAQrCode" call of that link) and
//                               FOLDER/root/qr.png (the picture the call answers, for the
//                               reference), then serves until ended.
#include "clientbasetables.h"
#include "databasedriver.h"
#include "mobile2farequesthandler.h"
#include "mobileproxyserver.h"
#include "mobileservice.h"
#include "quvsymetriccrypt.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSqlQuery>

#include <cstdio>

namespace {

// The name and the secret go both into the user's row and into the reference picture; the two uses
// must agree for qr.png to show the same enrolment as the row.
const QString UserName = QStringLiteral("Anna Maria");
const QString Secret = QStringLiteral("JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // True only if the file took all the bytes. An empty array counts as success too (0 == 0),
    // which prepare() uses to create an empty settings file.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The service object as the program makes it, with its settings in the bench's folder.
class BenchService : public MobileService
{
public:
    explicit BenchService(const QString &home)
        : MobileService(0, nullptr, QString())
    {
        // Has to come before prepare(), whose load calls look for the settings in this folder.
        setHome(home);
    }
    bool prepare(const QString &folder)
    {
        const QByteArray settings = "companiesCount = 1\nconnectionName = Services\nconnectionId = Services\nlanguage = en\n"
                                    "dbType = sqlite\ndbName = " + QFile::encodeName(folder + QStringLiteral("/bench.db")) + '\n';
        if (!writeFile(folder + QStringLiteral("/quvservices.ini"), settings)
            || !writeFile(folder + QStringLiteral("/quvmobileservice.ini"), QByteArray()))
            return false;
        // The order matters: both files exist before the settings are loaded, the settings name
        // the database to connect to, and the table can only be made on an open connection. Just
        // the one table the enrolment needs is created.
        loadSettingsCommon();
        loadSettings();
        return connectToDatabase()
            && databaseDriver()->updateTable(globalDatabase(), clientBaseTables().value(QStringLiteral("quv_users_ex")), false);
    }
};

// Needs the key file to be set already. Hex digits can go into the SQL value and the JSON string
// without any escaping.
QString hexCipher(const QString &text)
{
    return QString::fromLatin1(QUVSymetricCrypt::encrypt(text.toUtf8()).toHex());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_twofaqr PORT FOLDER\n");
        return 2;
    }
    const quint16 port = quint16(QByteArray(argv[1]).toUInt());
    // Made absolute because the path is also written into the settings as the database name.
    const QString folder = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    const QString keyFile = folder + QStringLiteral("/quvcrypt.key");
    if (!QUVSymetricCrypt::installKeyFile(keyFile))
        return 1;
    QUVSymetricCrypt::setKeyFile(keyFile);

    BenchService service(folder);
    if (!service.prepare(folder)) {
        std::fprintf(stderr, "bench_twofaqr: the service's database could not be prepared\n");
        return 1;
    }
    QSqlQuery insert(service.globalDatabase());
    insert.prepare(QStringLiteral("insert into quv_users_ex (user_id, user_name, twofa_secret, twofa_expires, twofa_confirmed) "
                                  "values (?, ?, ?, ?, 0)"));
    // Bound by position, so the list must follow the column order. The secret is encrypted as
    // "u1|" plus its text, with the same id as in user_id, and the enrolment stays valid for one
    // day and unconfirmed.
    for (const QVariant &v : QVariantList{QStringLiteral("u1"), UserName, hexCipher(QStringLiteral("u1|") + Secret),
                                          QDateTime::currentDateTime().addDays(1)})
        insert.addBindValue(v);
    if (!insert.exec())
        return 1;

    auto *gateway = new MobileProxyServer(&service, 15);
    gateway->setInitialPoolSize(0);
    // Drawn from the plain name and secret by the handler's own functions, not by a call through
    // the gateway.
    const QByteArray png = Mobile2FARequestHandler::qrCodePng(Mobile2FARequestHandler::enrolmentUri(UserName, Secret));
    // Opening a file for writing does not create its folder.
    QDir(folder).mkpath(QStringLiteral("root"));
    if (png.isEmpty() || !writeFile(folder + QStringLiteral("/root/qr.png"), png)
        || !writeFile(folder + QStringLiteral("/body.json"),
                      "{\"TwoFAId\": \"" + hexCipher(QStringLiteral("u1|bench")).toLatin1() + "\"}"))
        return 1;
    // Listening starts last: once the port accepts connections, the row, qr.png and body.json are
    // all in place for the script.
    if (!gateway->startListen(port, QHostAddress::LocalHost, false)) {
        std::fprintf(stderr, "bench_twofaqr: cannot listen on %u\n", port);
        return 1;
    }
    return QCoreApplication::exec();
}
