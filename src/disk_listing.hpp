// sectorinfo --devices: every whole disk the system has, with its size,
// kind, model and state, and what each card holds at its start, read past
// every cache; as a table, or as a JSON array.
#pragma once

namespace disk_listing {

// Lists every whole disk on standard output, as a table or, given `json`,
// as a JSON array; the run's status.
int list(bool json);

}  // namespace disk_listing
