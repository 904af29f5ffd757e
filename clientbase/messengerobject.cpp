/*
 * Stores the direct-sending flag, logs each call that sets it, and reports no pending notification
 * messages whatever the flag holds.
 */
#include "messengerobject.h"

#include <QtDebug>

MessengerObject::MessengerObject(QObject *parent) : QObject(parent) {}

MessengerObject::~MessengerObject() = default;

void MessengerObject::setDirectSending(bool direct)
{
    qDebug() << "MessengerObject::setDirectSending:" << direct;
    m_directSending = direct;
}

bool MessengerObject::directSending() const { return m_directSending; }

bool MessengerObject::hasPendingNotificationMessages() const { return false; }
