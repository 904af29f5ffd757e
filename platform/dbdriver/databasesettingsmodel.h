#ifndef QUV_DATABASESETTINGSMODEL_H
#define QUV_DATABASESETTINGSMODEL_H

#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class IniSettings;

// The database connections that a settings file describes (layout in docs/architecture.md:
// "companiesCount" connections; the first one's keys carry no number, the n-th one's keys end
// in n - 1). load reads them; connectionUrl gives the URL that Database::open takes.
class DatabaseSettingsModel : public QObject
{
    Q_OBJECT
public:
    explicit DatabaseSettingsModel(const QSharedPointer<IniSettings> &ini, QObject *parent = nullptr);
    ~DatabaseSettingsModel() override;

    // No installation has more connections than this; a larger "companiesCount" is cut.
    static constexpr int MaxConnections = 1000;

    QSharedPointer<IniSettings> ini() const;

    // With true, the keys of encryptedKeys are read deciphered (a value still in plain text
    // reads as it stands).
    void setPasswordEncrypted(bool on);
    bool passwordEncrypted() const;
    void setEncryptedKeys(const QStringList &keys);
    // Further keys read with each connection (customValue).
    void addCustomKeys(const QStringList &keys);

    // Reads the connections from the settings; false when there is no settings object.
    bool load();

    int connectionsCount() const;
    QString connectionId(int row) const;
    QString connectionName(int row) const;
    // Internal type name ("sqlite", "postgresql"); the stored text itself when the layer does
    // not know it, empty outside the list.
    QString dbType(int row) const;
    // The URL of the connection, password included (never log it: urlHidePassword). Empty
    // outside the list.
    QString connectionUrl(int row) const;
    QString customValue(int row, const QString &key) const;

    // The key of a connection's setting in the file.
    static QString connectionKey(const QString &key, int row);

private:
    struct Connection
    {
        QString id;
        QString name;
        QString type;
        QString host;
        QString port;
        QString dbName;
        QString userName;
        QString password;
        QMap<QString, QString> custom;
    };
    QString readKey(const QString &key, int row) const;

    QSharedPointer<IniSettings> m_ini;
    bool m_passwordEncrypted = false;
    QStringList m_encryptedKeys;
    QStringList m_customKeys;
    QList<Connection> m_connections;
};

#endif
