// What the index files' readers reference beyond a file and a reconstruction: a scene node's history,
// read only by the functions that take a node, which these targets never call.

#include <stdlib.h>

// vyo_explorer::document::History::current() const
void _ZNK12vyo_explorer8document7History7currentEv(void) { abort(); }
