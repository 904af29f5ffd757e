#include "mobileservice.h"

MobileService::MobileService(QObject *parent)
    : QObject(parent)
{
}
