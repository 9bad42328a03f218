// Reading an owl's spool by hand: the messages waiting for it, oldest first, taken (marked
// delivered in the transaction that reads them) or only looked at.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/spool_consumer.h"
#include "owl/listen.h"

namespace zun {

// The pending messages of the owl `id`. Taking them removes the perch's ".has-messages" marker
// first, so a message queued meanwhile sets it again. Errors: "no perch named " + id, or the
// spool's error.
Result<std::vector<InboundMessage>> inbox_messages(std::string_view id, SpoolRead mode);

// Gives taken messages back to the owl's spool (undelivered again, the marker set), for a reader
// that could not show them.
db::DbStatus return_inbox_messages(std::string_view id, const std::vector<std::int64_t>& ids);

}  // namespace zun
