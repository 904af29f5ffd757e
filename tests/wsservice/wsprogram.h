#ifndef QUV_WSPROGRAM_H
#define QUV_WSPROGRAM_H

// Runs the real web-services program in the foreground ("-e -home <folder>") inside the private
// system folders of the service fixture, from a program folder of its own where the fake HTTP
// back end stands in for the automation program beside it, as an installation has it.

#include "dbfixture.h"
#include "serviceprogram.h"

#include <QJsonArray>
#include <QJsonDocument>

class WSFixture : public ProgramFixture
{
public:
    bool init(QString *error)
    {
        if (!ProgramFixture::init(error, QStringLiteral("quvwsservice"), QStringLiteral(QUV_WS_TEST_DIR),
                                  {{QStringLiteral(QUV_WS_PROGRAM), QStringLiteral("quvwsservice")},
                                   {QStringLiteral(QUV_FAKES_BIN_DIR "/fakehttpbackend"), QStringLiteral("quvautomation4")}}))
            return false;
        QDir().mkpath(translations());
        return true;
    }

    QString translations() const { return dir() + QStringLiteral("/translations"); }
    QString wsDataDir() const { return serviceDataDir(); }
    QString argvFile() const { return dir() + QStringLiteral("/backend-argv"); }
    // The command lines the back ends were started with, oldest first.
    QList<QStringList> backendArguments() const
    {
        QList<QStringList> result;
        for (const QByteArray &line : readFile(argvFile()).split('\n')) {
            if (!line.isEmpty())
                result.append(QJsonDocument::fromJson(line).toVariant().toStringList());
        }
        return result;
    }

    // Common settings and, unless `special` is null, the per-service file.
    void configure(const QuvTest::DbFixture &db, const QByteArray &special)
    {
        writeSettings(commonSettings(db.url()),
                      special.isNull() ? QByteArray()
                                       : "logLevel = Debug\ntranslationsPath = " + QFile::encodeName(translations()) + "\n" + special);
    }
    // The environment of the service; the back ends add `backendArguments` (JSON array).
    QProcessEnvironment environment(const QByteArray &backendArguments = QByteArray("[]")) const
    {
        QProcessEnvironment env = ServiceFixture::environment();
        env.insert(QStringLiteral("QUV_FAKE_BACKEND_ARGV"), argvFile());
        env.insert(QStringLiteral("QUV_FAKE_BACKEND_ARGS"), QString::fromUtf8(backendArguments));
        return env;
    }
};

class WSProgram : public ServiceProgram
{
public:
    explicit WSProgram(WSFixture &fixture)
        : ServiceProgram(fixture, "WSService")
    {
    }
};

#endif
