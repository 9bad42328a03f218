// Reading an owl's spool by hand: the messages waiting for it, oldest first, taken (marked
// delivered in the transaction that reads them) or only looked at.
#pragma once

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

}  // namespace zun
