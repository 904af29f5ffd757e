#ifndef QUV_TEST_FAKECHILDFOLDER_H
#define QUV_TEST_FAKECHILDFOLDER_H

#include "parameters.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

// The folder that tells the fake children what to do and where they record their starts; the
// children find it through the environment they inherit.
class FakeChildFolder
{
public:
    FakeChildFolder() { qputenv("QUV_FAKE_CHILD_DIR", m_dir.path().toLocal8Bit()); }
    ~FakeChildFolder() { qunsetenv("QUV_FAKE_CHILD_DIR"); }

    static QString program(const QString &name = QStringLiteral("quvautomation4"))
    {
        return QStringLiteral(QUV_FAKES_BIN_DIR "/") + name;
    }

    void set(const QString &name, const QByteArray &content)
    {
        QFile file(m_dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // An executable file in the folder that exec refuses: no format the kernel knows, no "#!".
    QString refusedProgram()
    {
        const QString path = m_dir.filePath(QStringLiteral("notaprogram"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("not a program\n") < 0)
            return QString();
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    bool has(const QString &name) const { return QFile::exists(m_dir.filePath(name)); }
    QByteArray read(const QString &name) const
    {
        QFile file(m_dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    struct Start {
        qint64 pid = 0;
        qint64 ns = 0;
        QString login;
        QString token;
        QString folder;
        QString sigpipe;
        QStringList arguments;
    };
    // The record of the n-th start (from 1); waits a little for the child to finish writing it.
    Start start(int n) const
    {
        Start s;
        const QString name = QStringLiteral("start.%1").arg(n);
        // The child writes its record under its final name in one rename; a loaded machine may
        // take a while to get there.
        QElapsedTimer waited;
        waited.start();
        while (read(name).isEmpty() && waited.elapsed() < 20000)
            QTest::qWait(10);
        const QList<QByteArray> lines = read(name).split('\n');
        for (const QByteArray &line : lines) {
            const int blank = line.indexOf(' ');
            const QByteArray key = line.left(blank);
            const QString value = QString::fromLocal8Bit(line.mid(blank + 1));
            if (key == "pid")
                s.pid = value.toLongLong();
            else if (key == "ns")
                s.ns = value.toLongLong();
            else if (key == "login")
                s.login = value;
            else if (key == "token")
                s.token = value;
            else if (key == "cwd")
                s.folder = value;
            else if (key == "sigpipe")
                s.sigpipe = value;
            else if (key == "arg")
                s.arguments << value;
        }
        return s;
    }
    // Waits until the child of that pid has recorded its start, which it does after its exec;
    // until then a forked child holds copies of all the parent's descriptors.
    bool waitForStartOf(qint64 pid) const
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000) {
            for (int n = 1; n <= startCount(); ++n)
                if (start(n).pid == pid)
                    return true;
            QTest::qWait(10);
        }
        return false;
    }
    int startCount() const
    {
        int n = 0;
        while (has(QStringLiteral("start.%1").arg(n + 1)))
            ++n;
        return n;
    }

private:
    QTemporaryDir m_dir;
};

// A parameter list from key and value pairs, in their order.
inline Parameters params(const QList<QPair<QString, QString>> &pairs)
{
    Parameters p;
    for (const auto &pair : pairs)
        p << Parameter(pair.first, pair.second);
    return p;
}

#endif
