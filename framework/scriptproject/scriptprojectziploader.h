#ifndef QUV_SCRIPTPROJECTZIPLOADER_H
#define QUV_SCRIPTPROJECTZIPLOADER_H

#include "scriptprojectloader.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class QIODevice;
class QuaZip;
class ScriptProjectEntry;

// Loader of a project packed as a zip archive, from a file or from a stored project row. The
// descriptor is the entry named by the archive's base name + ".xml"; the other entries are read
// on request and deciphered when the descriptor marks the project as encrypted. A signed
// descriptor's signer is recorded, with its certificate judged against the issuing authority's
// row of quv_crlcalist when a database is given (no database: not judged, nothing is looked up).
//
// Every entry is read with a size limit (maxEntrySize), so an archive whose entry would unpack
// to an unbounded size is refused instead of filling the memory.
class ScriptProjectZipFileLoader : public ScriptProjectLoader
{
    Q_OBJECT
public:
    explicit ScriptProjectZipFileLoader(QObject *parent = nullptr);
    explicit ScriptProjectZipFileLoader(const QString &fileName, QObject *parent = nullptr);
    ScriptProjectZipFileLoader(const QString &fileName, QSqlDatabase db, QObject *parent = nullptr);
    ScriptProjectZipFileLoader(const ScriptProjectEntry &row, QSqlDatabase db, QObject *parent = nullptr);
    ~ScriptProjectZipFileLoader() override;

    void loadCodeFiles(const QString &fileName, QSqlDatabase db);
    void loadCodeFiles(const ScriptProjectEntry &row, QSqlDatabase db);
    // Reads the archive from an open source, which the loader takes over.
    void loadCodeFiles(QIODevice *source, const QString &baseName, QSqlDatabase db);

    // The descriptor entry, never deciphered.
    QByteArray projectFile();
    QByteArray loadFile(const QString &path, bool decipher);

    QString projectName() const override;
    QStringList codeFiles(int loadFlags) const override;
    QStringList webCodeFiles() const override;
    QStringList translatorQmFiles() const override;
    QByteArray loadFile(const QString &path) override;

    // Largest unpacked size of one entry; larger entries read as empty. A process setting,
    // 64 MiB unless changed.
    static qint64 maxEntrySize();
    static void setMaxEntrySize(qint64 bytes);

    // The archive's base name of a file (/p/crm.beta.zip gives crm) and of a row (name "_"
    // version, cut before the first "."); the descriptor entry is the base name + ".xml".
    static QString fileBaseName(const QString &fileName);
    static QString rowBaseName(const QString &name, const QString &version);

private:
    void readArchive(const QString &baseName, QSqlDatabase db);
    void readSigner(const QByteArray &descriptor, QSqlDatabase db);
    bool signatureStillValid() const;
    void markNotValidlySigned();
    void checkFileDigests(const ScriptProject &project);
    bool fileMatchesDigest(const ScriptProjectFile &file, const QByteArray &content);
    void closeArchive();

    QuaZip *m_zip = nullptr;
    QIODevice *m_source = nullptr;
    QByteArray *m_archive = nullptr;
    QString m_projectName;
    QList<QPair<QString, int>> m_codeFiles;
    QStringList m_webCodeFiles;
    QStringList m_translationFiles;
    bool m_encrypted = false;
    QString m_baseName;
};

#endif
