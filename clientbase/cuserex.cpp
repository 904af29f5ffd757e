/*
 * Keeps one process-wide pointer to the current user, without owning it.
 */
#include "cuserex.h"

namespace {
CUserEx *g_currentUser = nullptr;
}

CUserEx *CUserEx::currentUser() { return g_currentUser; }
void CUserEx::setCurrentUser(CUserEx *user) { g_currentUser = user; }
