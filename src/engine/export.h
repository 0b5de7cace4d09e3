/* What the module shows to libasound and to programs that link it: the
 * objects are built with hidden visibility, and the C interface is marked
 * with this. */
#ifndef CORVALUNE_EXPORT_H
#define CORVALUNE_EXPORT_H

#define CORVALUNE_EXPORT __attribute__((visibility("default")))

#endif
