#ifndef QUV_SCRIPTEDAPPLICATIONINTERFACE_H
#define QUV_SCRIPTEDAPPLICATIONINTERFACE_H

#include <QString>

// What a program that hosts a script manager offers it. The service programs offer none.
class ScriptedApplicationInterface
{
public:
    virtual ~ScriptedApplicationInterface() = default;

    // A text the host keeps under the key, empty when there is none (a project run asks for
    // project name + "_lang" to learn the user's language).
    virtual QString textByKey(const QString &key) const = 0;
};

#endif
