#ifndef ACMECLIENTWRAPPER_H
#define ACMECLIENTWRAPPER_H

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// Runs the ACME client program for one domain: it answers the HTTP-01 challenge through files
// below the challenge directory (served by the gateway's "acme" handler) and leaves the new key,
// the certificate with its chain and its account key in the files named here.
class AcmeClientWrapper : public QObject
{
    Q_OBJECT
public:
    // What the ACME client reads of the service's settings, from its environment.
    static const char DirectoryUrlVariable[];
    static const char EmailVariable[];
    static const char CaBundleVariable[];

    explicit AcmeClientWrapper(QObject *parent = nullptr);

    // The absolute path of the ACME client; the program "acme-client" beside this one unless
    // set. A relative path is refused rather than looked up on PATH.
    void setProgram(const QString &path);
    QString program() const;
    // The ACME directory, the contact address and an extra authority bundle for the ACME
    // server's own TLS certificate; empty values leave the client's defaults.
    void setAcmeSettings(const QString &directoryUrl, const QString &email, const QString &caBundle);

    void setDomain(const QString &domain);
    QString challengeDirectory() const;
    QString certificateFile() const;
    QString keyFile() const;
    QString accountKeyFile() const;
    bool isRunning() const;

    // The key file followed by the certificate file, when both exist.
    QByteArray certificate() const;
    QByteArray certificateChain() const;
    // Removes the key and the certificate file; the account key stays for the next run.
    void clear();

    // The challenge directory as the client may use it: made with mode 0700 when missing, and
    // refused (false, with the reason) when it is a link or belongs to another user.
    static bool prepareDirectory(const QString &path, QString *error);

signals:
    void finished(bool ok);

public slots:
    void start();

private slots:
    void processStarted();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processStateChanged(QProcess::ProcessState newState);
    void processReadStandardOutput();
    void processReadStandardError();
    void processErrorOccurred(QProcess::ProcessError error);

private:
    void fail(const QString &reason);

    QProcess *m_process = nullptr;
    QString m_program;
    QString m_domain;
    QString m_challengeDirectory;
    QProcessEnvironment m_environment;
};

#endif
