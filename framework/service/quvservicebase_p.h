#ifndef QUV_QUVSERVICEBASE_P_H
#define QUV_QUVSERVICEBASE_P_H

// What the files of the service base share: fixed names and the small conversions of the
// settings and of the messages printed to a terminal.

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace {

const char SettingsDirectory[] = "/etc/quvzarn";

const char LogTimeFormat[] = "yyyy-MM-dd_hh-mm-ss-zzz";

const char MonitorTable[] = "quv_cc_service_monitor";

// Base-10 numbers of the settings; a text that is no number counts as 0.
inline int settingToInt(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

inline QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

inline void printTo(FILE *stream, const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

inline QByteArray local(const QString &text)
{
    return text.toLocal8Bit();
}

} // namespace

#endif
