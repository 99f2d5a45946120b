/*
 * Compares games so that neither sorts before the other exactly when operator== holds.
 */
#include "common/hooks/zn_query_game.h"

namespace ZnLib {

bool ZNQueryGame::operator<(const ZNQueryGame& other) const {
  if (id != other.id) return id < other.id;
  return name < other.name;
}

bool ZNQueryGame::operator==(const ZNQueryGame& other) const {
  return id == other.id && name == other.name;
}

// Looser than operator==: games with different names still match.
bool ZNQueryGame::CompareByID(const ZNQueryGame& a, const ZNQueryGame& b) { return a.id == b.id; }

}  // namespace ZnLib
