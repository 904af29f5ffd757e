#ifndef QUV_MOBILEPROGRAM_H
#define QUV_MOBILEPROGRAM_H

// Runs the real mobile service program ("-e -home <folder>") inside the private system folders
// of the service fixture, from a program folder of its own where the fake worker and the fake
// automation program stand beside it, as an installation has them.

#include "dbfixture.h"
#include "serviceprogram.h"

#include <QJsonDocument>
#include <QProcess>

// One answer as curl got it.
struct Fetched
{
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// One request with curl, the target sent as written; extra: further curl arguments.
inline Fetched curl(const QString &host, int port, const QByteArray &target, const QStringList &extra = {})
{
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--path-as-is"),
                                                      QStringLiteral("http://%1:%2").arg(host).arg(port) + QString::fromLatin1(target)}
                                              + extra);
    Fetched f;
    if (!process.waitForFinished(30000))
        return f;
    const QByteArray out = process.readAllStandardOutput();
    const int end = out.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = out.left(end).split('\n');
    f.status = lines.value(0).split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            f.headers.insert(lines.at(i).left(colon).toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    f.body = end < 0 ? QByteArray() : out.mid(end + 4);
    return f;
}
inline Fetched curl(int port, const QByteArray &target, const QStringList &extra = {})
{
    return curl(QStringLiteral("127.0.0.1"), port, target, extra);
}

class MobileFixture : public ProgramFixture
{
public:
    // Without the worker the program folder holds no "quvmobile".
    bool init(QString *error, bool withWorker = true)
    {
        QList<QPair<QString, QString>> programs = {
            {QStringLiteral(QUV_MOBILE_PROGRAM), QStringLiteral("quvmobileservice")},
            {QStringLiteral(QUV_FAKES_BIN_DIR "/quvautomation4"), QStringLiteral("quvautomation4")}};
        if (withWorker)
            programs.append({QStringLiteral(QUV_FAKES_BIN_DIR "/quvmobile"), QStringLiteral("quvmobile")});
        if (!ProgramFixture::init(error, QStringLiteral("quvmobileservice"), QStringLiteral(QUV_MOBILE_TEST_DIR), programs))
            return false;
        QDir().mkpath(fakeDir());
        return true;
    }

    QString fakeDir() const { return dir() + QStringLiteral("/fake"); }
    QString mobileDataDir() const { return serviceDataDir(); }
    // The command lines the workers were started with, oldest first.
    QList<QStringList> workerArguments() const
    {
        QList<QStringList> result;
        for (const QByteArray &line : readFile(fakeDir() + QStringLiteral("/quvmobile-argv")).split('\n')) {
            if (!line.isEmpty())
                result.append(QJsonDocument::fromJson(line).toVariant().toStringList());
        }
        return result;
    }
    // The arguments of the n-th start (from 1) of the fake automation program; empty when none.
    QStringList automationArguments(int n) const
    {
        QStringList args;
        for (const QByteArray &line : readFile(fakeDir() + QStringLiteral("/start.") + QString::number(n)).split('\n')) {
            if (line.startsWith("arg "))
                args << QString::fromLocal8Bit(line.mid(4));
        }
        return args;
    }

    // Common settings (a URL of the test database fixture, or any other common text) and,
    // unless `special` is null, the per-service file with debug logging.
    void configure(const QByteArray &common, const QByteArray &special)
    {
        writeSettings(common, special.isNull() ? QByteArray() : "logLevel = Debug\n" + special);
    }
    void configure(const QuvTest::DbFixture &db, const QByteArray &special)
    {
        configure(commonSettings(db.url()), special);
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = ServiceFixture::environment();
        env.insert(QStringLiteral("QUV_FAKE_CHILD_DIR"), fakeDir());
        return env;
    }
};

class MobileProgram : public ServiceProgram
{
public:
    explicit MobileProgram(MobileFixture &fixture)
        : ServiceProgram(fixture, "MobileService")
    {
    }
    // One request on a connection of its own; false when no whole answer came.
    static bool request(int port, const QByteArray &raw, QHttpResponseHeader *header, QByteArray *body = nullptr)
    {
        return !ServiceProgram::request(port, raw, header, body).isEmpty();
    }
};

#endif
