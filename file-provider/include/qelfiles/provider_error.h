#pragma once

// The one way a host failure becomes an error the framework is given.

#include "platform/error.h"
#include "providerkit/errors.h"
#include "providerkit/messages.h"

namespace qelfiles {

platform::Error providerError(providerkit::ProviderErrorKind kind);

// The reply's failure, mapped; a reply that says it succeeded (but lacked what its caller
// needed) maps as `failed`.
platform::Error providerError(const providerkit::ProviderReply& reply);

}  // namespace qelfiles
