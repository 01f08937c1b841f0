// The source's page cache, Windows: the sequential-scan flag the source was
// opened with has the cache manager let go of the pages behind the reads.
#include "platform/windows_internal.h"

void release_sent_file(FileHandle) {}
