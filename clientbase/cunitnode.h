#ifndef QUV_CUNITNODE_H
#define QUV_CUNITNODE_H

#include "cpermissions.h"

#include <QList>
#include <QString>

// One node of the organisation tree: a company (type 5), a division (2), an organisational unit
// (1) or a workplace below them. The tree owns its nodes through the authorization model.
class CUnitNode
{
public:
    enum UnitType { OrganizationUnit = 1, Division = 2, Workplace = 3, Company = 5 };

    QString id;
    QString groupId;
    int unitType = 0;
    bool headquarters = false;
    CUnitNode *parent = nullptr;
    QList<CUnitNode *> children;
    CPermissions permissions;

    // The nearest ancestor of that type, null when there is none.
    CUnitNode *ancestorOfType(int type) const
    {
        for (CUnitNode *n = parent; n; n = n->parent)
            if (n->unitType == type)
                return n;
        return nullptr;
    }
};

#endif
