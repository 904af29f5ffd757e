// acme-client: obtains a certificate for one domain over ACME with the HTTP-01 challenge.
//
//   acme-client sign -c -D <domain> -P <challenge dir> -k <key file> -o <certificate file>
//               -u|-U <account key file>
//
// The order itself is made by Debian's lego in webroot mode: the token files land below the
// challenge directory in ".well-known/acme-challenge/", where whoever serves that folder (the
// mobile service's "acme" handler) answers them. On success the PEM key (RSA 2048, which the
// service's TLS identity reads) is in the key file, the certificate followed by its chain in the
// certificate file and the account key in the account key file; "-u" makes a new account key,
// "-U" uses the one in the file. The ACME directory, the contact address and an extra authority
// bundle for the ACME server's TLS certificate come from the environment (QUV_ACME_DIRECTORY_URL,
// QUV_ACME_EMAIL, QUV_ACME_CA_BUNDLE). Exit 0 on success, else non-zero with the reason on
// standard error.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char DefaultDirectory[] = "https://acme-v02.api.letsencrypt.org/directory";
const char Lego[] = "/usr/bin/lego";
// lego's own network time-outs end a stuck order long before this.
constexpr int LegoTimeLimitMs = 15 * 60 * 1000;

int fail(int code, const QString &reason)
{
    std::fprintf(stderr, "acme-client: %s\n", reason.toLocal8Bit().constData());
    return code;
}

QByteArray readAll(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

// Replaces the file as a whole (never a half-written key), created with the given mode.
bool writeFile(const QString &path, const QByteArray &bytes, mode_t mode)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary = target + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0;
    qint64 at = 0;
    while (ok && at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
        ok = n > 0;
        at += n > 0 ? n : 0;
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.constData(), target.constData()) == 0)
        return true;
    ::unlink(temporary.constData());
    return false;
}

struct Options
{
    QString domain;
    QString challengeDir;
    QString keyFile;
    QString certificateFile;
    QString accountFile;
    bool newAccount = false;
};

bool parse(const QStringList &args, Options *o, QString *error)
{
    if (args.value(0) != QLatin1String("sign")) {
        *error = QStringLiteral("the first argument must be \"sign\"");
        return false;
    }
    bool account = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("-c"))
            continue;
        if (i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value").arg(a);
            return false;
        }
        const QString value = args.at(++i);
        if (a == QLatin1String("-D"))
            o->domain = value;
        else if (a == QLatin1String("-P"))
            o->challengeDir = value;
        else if (a == QLatin1String("-k"))
            o->keyFile = value;
        else if (a == QLatin1String("-o"))
            o->certificateFile = value;
        else if (a == QLatin1String("-u") || a == QLatin1String("-U")) {
            o->accountFile = value;
            o->newAccount = a == QLatin1String("-u");
            account = true;
        } else {
            *error = QStringLiteral("unknown option %1").arg(a);
            return false;
        }
    }
    if (o->domain.isEmpty() || o->challengeDir.isEmpty() || o->keyFile.isEmpty() || o->certificateFile.isEmpty() || !account) {
        *error = QStringLiteral("usage: acme-client sign -c -D <domain> -P <challenge dir> -k <key file> "
                                "-o <certificate file> -u|-U <account key file>");
        return false;
    }
    // Handed to lego and used as a file name there: a host name and nothing else.
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
                                                            "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*$"));
    if (!hostName.match(o->domain).hasMatch()) {
        *error = QStringLiteral("not a host name: %1").arg(o->domain);
        return false;
    }
    if (!QFileInfo(o->challengeDir).isDir()) {
        *error = QStringLiteral("no challenge directory %1").arg(o->challengeDir);
        return false;
    }
    return true;
}

// Where lego keeps the key of the account of that contact on that ACME server.
QString accountKeyPath(const QString &work, const QUrl &directory, const QString &email)
{
    QString server = directory.host();
    if (directory.port() > 0)
        server += QLatin1Char('_') + QString::number(directory.port());
    return work + QStringLiteral("/accounts/") + server + QLatin1Char('/') + email + QStringLiteral("/keys/") + email
        + QStringLiteral(".key");
}

// The ACME server and the contact address from the environment; 0 when both are usable, else
// the exit code.
int readContact(const QProcessEnvironment &env, QString *directoryUrl, QUrl *directory, QString *email)
{
    *directoryUrl = env.value(QStringLiteral("QUV_ACME_DIRECTORY_URL"), QString::fromLatin1(DefaultDirectory));
    *directory = QUrl(*directoryUrl, QUrl::StrictMode);
    if (!directory->isValid() || directory->scheme() != QLatin1String("https") || directory->host().isEmpty())
        return fail(2, QStringLiteral("not an https ACME directory: %1").arg(*directoryUrl));
    *email = env.value(QStringLiteral("QUV_ACME_EMAIL"));
    static const QRegularExpression address(QStringLiteral("^[^@/\\s-][^@/\\s]*@[^@/\\s]+$"));
    if (!address.match(*email).hasMatch())
        return fail(2, email->isEmpty() ? QStringLiteral("no contact address (setting acmeEmail)")
                                        : QStringLiteral("not a contact address: %1").arg(*email));
    return 0;
}

int handAccountKey(const Options &o, const QString &accountKey)
{
    if (o.newAccount)
        return 0;
    bool ok = false;
    const QByteArray key = readAll(o.accountFile, &ok);
    if (!ok || key.isEmpty())
        return fail(1, QStringLiteral("no account key in %1").arg(o.accountFile));
    if (!QDir().mkpath(QFileInfo(accountKey).absolutePath()) || !writeFile(accountKey, key, 0600))
        return fail(1, QStringLiteral("cannot hand the account key to lego"));
    return 0;
}

int runLego(const Options &o, const QProcessEnvironment &env, const QString &directoryUrl, const QString &email,
            const QString &work)
{
    QProcess lego;
    QProcessEnvironment legoEnv = env;
    const QString bundle = env.value(QStringLiteral("QUV_ACME_CA_BUNDLE"));
    if (!bundle.isEmpty())
        legoEnv.insert(QStringLiteral("LEGO_CA_CERTIFICATES"), bundle);
    lego.setProcessEnvironment(legoEnv);
    // What lego says is what the service logs of the run.
    lego.setProcessChannelMode(QProcess::ForwardedChannels);
    lego.start(QString::fromLatin1(Lego),
               {QStringLiteral("--accept-tos"), QStringLiteral("--server"), directoryUrl, QStringLiteral("--email"), email,
                QStringLiteral("--domains"), o.domain, QStringLiteral("--key-type"), QStringLiteral("rsa2048"),
                QStringLiteral("--http"), QStringLiteral("--http.webroot"), QDir(o.challengeDir).absolutePath(),
                QStringLiteral("--path"), work, QStringLiteral("run")});
    if (!lego.waitForStarted(30000))
        return fail(1, QStringLiteral("cannot run %1: %2").arg(QString::fromLatin1(Lego), lego.errorString()));
    if (!lego.waitForFinished(LegoTimeLimitMs)) {
        lego.kill();
        lego.waitForFinished(5000);
        return fail(1, QStringLiteral("lego did not finish in time"));
    }
    if (lego.exitStatus() != QProcess::NormalExit || lego.exitCode() != 0)
        return fail(1, QStringLiteral("lego failed (exit code %1)").arg(lego.exitCode()));
    return 0;
}

int keepIssued(const Options &o, const QString &work, const QString &accountKey)
{
    const QString issued = work + QStringLiteral("/certificates/") + o.domain;
    bool keyRead = false;
    bool chainRead = false;
    const QByteArray key = readAll(issued + QStringLiteral(".key"), &keyRead);
    const QByteArray chain = readAll(issued + QStringLiteral(".crt"), &chainRead);
    if (!keyRead || !chainRead || key.isEmpty() || chain.isEmpty())
        return fail(1, QStringLiteral("lego left no certificate for %1").arg(o.domain));
    if (o.newAccount) {
        bool ok = false;
        const QByteArray account = readAll(accountKey, &ok);
        if (!ok || !writeFile(o.accountFile, account, 0600))
            return fail(1, QStringLiteral("cannot keep the account key in %1").arg(o.accountFile));
    }
    if (!writeFile(o.keyFile, key, 0600) || !writeFile(o.certificateFile, chain, 0644))
        return fail(1, QStringLiteral("cannot write the key and the certificate"));
    return 0;
}

int run(const QStringList &args)
{
    Options o;
    QString error;
    if (!parse(args, &o, &error))
        return fail(2, error);
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString directoryUrl;
    QUrl directory;
    QString email;
    if (const int code = readContact(env, &directoryUrl, &directory, &email))
        return code;

    // lego's account and certificate store, keys among them: inside the challenge directory,
    // which only this user may enter, and gone when the run ends.
    QTemporaryDir work(QDir(o.challengeDir).absoluteFilePath(QStringLiteral(".lego-XXXXXX")));
    if (!work.isValid())
        return fail(1, QStringLiteral("cannot make a working folder in %1").arg(o.challengeDir));
    const QString accountKey = accountKeyPath(work.path(), directory, email);
    if (const int code = handAccountKey(o, accountKey))
        return code;
    if (const int code = runLego(o, env, directoryUrl, email, work.path()))
        return code;
    return keepIssued(o, work.path(), accountKey);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    return run(args);
}
