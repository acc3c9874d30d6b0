// The module's one export macro: the module is built with hidden
// visibility, and only names marked TZN_EXPORT are visible to the host and
// to other commands.
#ifndef TZN_FOUNDATION_EXPORT_H
#define TZN_FOUNDATION_EXPORT_H

#define TZN_EXPORT __attribute__((visibility("default")))

#endif  // TZN_FOUNDATION_EXPORT_H
