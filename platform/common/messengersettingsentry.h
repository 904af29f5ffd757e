#ifndef QUV_MESSENGERSETTINGSENTRY_H
#define QUV_MESSENGERSETTINGSENTRY_H

#include "cobjectlight.h"

#include <QString>

// The messenger's settings row in quv_messenger_settings: an integer key `id` and the mail
// timetable `schedule`, one six-field cron text (seconds first). The messenger reads the row with
// the lowest id; further rows are ignored.
class MessengerSettingsEntry : public CObjectLight
{
public:
    MessengerSettingsEntry();
    ~MessengerSettingsEntry() override;

    static QString table() { return QStringLiteral("quv_messenger_settings"); }
    QString tableName() const override { return table(); }
    QStringList properties() const override;
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    int id() const { return m_id; }
    QString schedule() const { return m_schedule; }

private:
    int m_id = 0;
    QString m_schedule;
};

#endif
