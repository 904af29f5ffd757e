// The administration commands for the mobile service's settings: show or reset the database
// proxy's password, install the HTTPS server certificate. Both run on a console.
#include "automationapplication.h"

#include "authenticationmanagerbase.h"
#include "ccertificateentry.h"
#include "ccriteria.h"
#include "certificate.h"
#include "csession.h"
#include "databaseentry.h"
#include "inisettings.h"
#include "quvsqlproxyconnection.h"

#include <QRandomGenerator>
#include <QtDebug>

#include <cctype>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

// These escape sequences are written whether or not the output is a terminal, so redirected output
// holds them too.
const char kGreen[] = "\x1b[32m";
const char kRed[] = "\x1b[31m";
const char kReset[] = "\x1b[0m";
// The position in this string is what a random number is mapped to, 0 to 61. The array itself is
// one longer because of its closing NUL, which newProxyPassword takes off again.
const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Fifteen characters out of 62 give about 89 bits (15 times 5.95).
const int kPasswordLength = 15;

// One narrow UTF-8 stream per console stream: mixing wide and narrow output on one stream
// makes the C library drop the narrow lines.
void write(FILE *stream, const QString &text)
{
    // The length passed on is that of the encoded bytes, not of the text: an umlaut is one
    // character but two bytes.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // Prompts end without a newline, so without the flush they could stay in the buffer while
    // readWord already waits for the answer.
    std::fflush(stream);
}

void say(const QString &text) { write(stdout, text); }
void sayError(const QString &text) { write(stderr, text); }

QString green(const QString &text) { return QLatin1String(kGreen) + text + QLatin1String(kReset); }
QString red(const QString &text) { return QLatin1String(kRed) + text + QLatin1String(kReset); }

void setStdinEcho(bool enable)
{
    struct termios tty;
    // Fails when standard input is a pipe or a file; there is no echo to switch then, and the
    // answers are read all the same.
    if (::tcgetattr(STDIN_FILENO, &tty) != 0)
        return;
    if (enable)
        tty.c_lflag |= ECHO;
    else
        tty.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &tty);
}

// One whitespace-delimited word of standard input, as the console's word input reads it.
QString readWord()
{
    // Bytes are gathered first and decoded once at the end, because one UTF-8 character may arrive
    // as several bytes.
    QByteArray word;
    int c = std::getchar();
    // Skips what earlier input left behind, such as blank lines. The delimiter that ends a word is
    // consumed with it, and a second word on the same line stays for the next call: "anna secret"
    // answers two prompts. At the end of input the result is an empty string.
    while (c != EOF && std::isspace(c))
        c = std::getchar();
    while (c != EOF && !std::isspace(c)) {
        word.append(char(c));
        c = std::getchar();
    }
    return QString::fromUtf8(word);
}

// The prompt is out before the echo goes off, and the echo is back on before the caller gets the
// word. The Enter key is normally not echoed either, which is why the callers print a newline of
// their own afterwards.
QString readSecret(const QString &prompt)
{
    say(prompt);
    setStdinEcho(false);
    const QString secret = readWord();
    setStdinEcho(true);
    return secret;
}

// From the system's cryptographic source; values at or above the largest multiple of the
// alphabet's size are drawn again, so every character is equally likely.
QString newProxyPassword()
{
    const quint32 size = quint32(sizeof(kAlphabet) - 1);
    // With 62 characters this is 4294967292, so only the top four of the 2^32 possible values are
    // drawn again. The shift has to be done in 64 bits, as 2^32 does not fit into a quint32.
    const quint32 limit = quint32((quint64(1) << 32) / size * size);
    QString password;
    while (password.size() < kPasswordLength) {
        const quint32 r = QRandomGenerator::system()->generate();
        // For example 100 is accepted and gives index 38, the letter "C", while 4294967293 is
        // rejected. Without the test the first four characters of the alphabet would come up
        // slightly more often.
        if (r < limit)
            password.append(QLatin1Char(kAlphabet[r % size]));
    }
    return password;
}

} // namespace

// Both commands take the path from here, so the password and the certificate setting land in the
// same file.
QString AutomationApplication::mobileSettingsPath() const
{
    return home().filePath(QStringLiteral("quvmobileservice.ini"));
}

// The gate in front of both commands: they call it before they touch the settings or the database,
// and stop when it returns false.
bool AutomationApplication::cmdAdminLogin()
{
    qDebug() << "AutomationApplication::cmdAdminLogin: begin";
    const int status = session()->appStatus();
    // Before there is an administrator nobody could answer the prompts, but only root may
    // act without them.
    if ((status == 0 || status == 1) && ::geteuid() == 0)
        return true;
    say(QStringLiteral("Admin user login name: "));
    const QString name = readWord();
    qWarning().noquote() << "AutomationApplication::cmdAdminLogin: user name=" + name;
    const QString password = readSecret(QStringLiteral("Admin password: "));
    qDebug() << "AutomationApplication::cmdAdminLogin: got password";
    say(QStringLiteral("\n"));
    QString identity;
    // A missing authentication manager counts as a failed login. On success the manager fills in
    // the identity, and the administrator check below uses that instead of the name as typed.
    if (!authenticationManager() || !authenticationManager()->authenticate(name, password, &identity)) {
        qWarning() << "AutomationApplication::cmdAdminLogin: Login failed!";
        say(QStringLiteral("Login failed! Wrong user name or password.\n"));
        return false;
    }
    // A correct password is not enough; an ordinary user is turned away here.
    if (!authenticationManager()->getIsDaCapo(identity)) {
        qWarning() << "AutomationApplication::cmdAdminLogin: not dacapo!";
        say(QStringLiteral("Only administrator can do that!\n"));
        return false;
    }
    qDebug() << "AutomationApplication::cmdAdminLogin: end true";
    return true;
}

void AutomationApplication::manageProxyPassword(const QString &command)
{
    qDebug().noquote() << "AutomationApplication::manageProxyPassword: begin, command=" + command;
    // The word is checked before the login, so a mistyped command ends without asking for a
    // password.
    if (command != QLatin1String("show") && command != QLatin1String("reset")) {
        qWarning().noquote() << "AutomationApplication::manageProxyPassword: Wrong Proxy Password command: " + command;
        sayError(QStringLiteral("Wrong Proxy Password command: ") + command + QStringLiteral(", possible values are: show, reset."));
        return;
    }
    if (!cmdAdminLogin()) {
        qWarning() << "AutomationApplication::manageProxyPassword: Admin login failed";
        return;
    }
    const QString path = mobileSettingsPath();
    IniSettings ini;
    if (command == QLatin1String("show")) {
        ini.readFromFile(path, false);
        QUVSqlProxyConnection record;
        // The file holds the encrypted password as Base64. The record converts between the two
        // forms: "show" puts in the encrypted one and takes out the plain one, "reset" goes the
        // other way.
        record.setProxyPasswordEncrypted(QByteArray::fromBase64(ini.value(QStringLiteral("proxyPassword")).toLatin1()));
        // On the terminal only: the password never goes into the log or the report.
        say(QStringLiteral("\nPassword is ") + record.proxyPassword() + QLatin1Char('\n'));
    } else {
        const QString password = newProxyPassword();
        // The present settings are loaded first because the file is written from this object, not
        // just the one key.
        ini.readFromFile(path, false);
        QUVSqlProxyConnection record;
        record.setProxyPassword(password);
        ini.setValue(QStringLiteral("proxyPassword"), QString::fromLatin1(record.proxyPasswordEncrypted().toBase64()));
        // The new password is shown only once it has been written; after a failed write the
        // administrator never sees a password that is not in force.
        if (ini.writeToFile(path, true)) {
            say(QStringLiteral("\n") + green(QStringLiteral("Successfully reset password to ") + password) + QLatin1Char('\n'));
        } else {
            qWarning().noquote() << "AutomationApplication::manageProxyPassword: cannot write " + path;
            sayError(red(QStringLiteral("Reset password failed! Error=") + DatabaseEntry::lastError()));
        }
    }
    qDebug() << "AutomationApplication::manageProxyPassword: end true";
}

namespace {

// The certificate as a certificate-store entry of the web server's type; false (and said) when
// its id is stored already or the row is refused.
bool storeHttpCertificate(QSqlDatabase &db, const Certificate &certificate)
{
    QByteArray bytes;
    certificate.saveToMemory(bytes, 4, QString());
    CCertificateEntry entry;
    entry.setId(certificate.id());
    CCertificateEntry found;
    // Only the existence of the row matters, its content is not used. A certificate installed
    // earlier therefore ends the command here, with the stored settings unchanged.
    if (DatabaseEntry::findEntry(db, &found, CCriteria(QStringLiteral("id"), CCriteria::Equal, certificate.id()))) {
        say(red(QStringLiteral("This certificate id=\"") + certificate.id() + QStringLiteral("\" has already been inserted!"))
            + QLatin1Char('\n'));
        return false;
    }
    entry.setType(5);
    entry.setIssuer(certificate.issuer());
    entry.setIssuerName(certificate.issuerName());
    entry.setSubjectName(certificate.subjectName());
    entry.setSerial(certificate.serialNumber());
    entry.setValidFrom(certificate.validFrom());
    entry.setValidTo(certificate.validTo());
    entry.setCertHash(certificate.certHash());
    entry.setCertificate(bytes);
    const bool added = DatabaseEntry::addEntry(db, &entry);
    qDebug().noquote() << "AutomationApplication::installHttpCertificate: add=" + QString(added ? "true" : "false");
    if (!added)
        say(red(QStringLiteral("Failed to insert certificate to database!")) + QLatin1Char('\n'));
    return added;
}

// The stored setting that names the mobile service's certificate, replaced or added.
void storeMobileCertificateSetting(QSqlDatabase &db, const Certificate &certificate)
{
    // The value joins id and subject with a bar, as in "17|CN=host", whereas the settings file
    // gets the id alone.
    const QVariantMap row{{QStringLiteral("ini_name"), QStringLiteral("quvmobileservice")},
                          {QStringLiteral("key_name"), QStringLiteral("sslCertificate")},
                          {QStringLiteral("value"), certificate.id() + QLatin1Char('|') + certificate.subjectName()}};
    bool updated = false;
    // The first list names the columns that find the row, the second the column that changes. The
    // flag tells whether a row was really updated, since a statement that matches nothing can
    // still run without an error.
    const bool ran = DatabaseEntry::updateEntry(db, QStringLiteral("quv_ini_settings"), row,
                                                {QStringLiteral("ini_name"), QStringLiteral("key_name")},
                                                {QStringLiteral("value")}, &updated);
    if (!ran || !updated)
        DatabaseEntry::addEntry(db, QStringLiteral("quv_ini_settings"), row);
}

// The same choice in the service's settings file; a file that cannot be written is said, so
// that the administrator sets it by hand.
void writeMobileCertificateSetting(const QString &settingsPath, const Certificate &certificate)
{
    IniSettings ini;
    ini.readFromFile(settingsPath, false);
    // Other keys read from the file are kept in the object; only this one is replaced.
    ini.setValue(QStringLiteral("sslCertificate"), certificate.id());
    if (ini.writeToFile(settingsPath, true)) {
        say(QStringLiteral("\n") + green(QStringLiteral("Successfully set certificate in ") + settingsPath) + QLatin1Char('\n'));
        return;
    }
    qWarning().noquote() << "AutomationApplication::installHttpCertificate: Setting certificate in " + settingsPath
                                + " failed!";
    sayError(red(QStringLiteral("Setting certificate in ") + settingsPath + QStringLiteral(" failed! Please add it manualy."))
             + QLatin1Char('\n'));
}

} // namespace

void AutomationApplication::installHttpCertificate(const QString &path)
{
    qDebug() << "AutomationApplication::installHttpCertificate: connect to database";
    // The login comes before the certificate password is asked for, so nobody but an administrator
    // gets as far as loading the file.
    if (!cmdAdminLogin()) {
        qWarning() << "AutomationApplication::installHttpCertificate: Admin login failed";
        return;
    }
    qDebug() << "AutomationApplication::installHttpCertificate: load cert";
    const QString password = readSecret(QStringLiteral("Enter certificate's password: "));
    say(QStringLiteral("\n"));
    const Certificate certificate = Certificate::loadFromFile(path, 97, password, nullptr);
    // A wrong password, like an unreadable file, shows up as a null certificate; nothing has been
    // stored at this point.
    if (certificate.isNull()) {
        say(red(QStringLiteral("Failed to load certificate!")) + QLatin1Char('\n'));
        return;
    }
    QSqlDatabase db = session()->database();
    // The settings may only name a certificate that is in the store, so they are left alone when
    // the insert did not happen.
    if (!storeHttpCertificate(db, certificate))
        return;
    storeMobileCertificateSetting(db, certificate);
    say(green(QStringLiteral("Insert OK! Certificate id: ") + certificate.id()) + QLatin1Char('\n'));
    // Comes last and undoes nothing: if the file cannot be written, the database rows stay and the
    // administrator is told to add the setting.
    writeMobileCertificateSetting(mobileSettingsPath(), certificate);
}
