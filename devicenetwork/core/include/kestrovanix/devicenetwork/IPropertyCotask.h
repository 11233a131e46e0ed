#pragma once
// The client of a node's property task. Each operation comes as a synchronous slot and as a
// Deferred slot that queues the same request and hands out its future at once. Keys and
// string values cross as bytes without terminator.

#include <kestrovanix/contract/Future.h>
#include <kestrovanix/devicenetwork/ICotask.h>

#include <cstdint>

namespace Kestrovanix::DeviceNetwork {

// getPropertyKey answers an empty key when the node holds none at that index.
KX_INTERFACE(IPropertyCotask, ICotask, "C46779E1-0741-40A7-A146-301E8273B33F",
             (getPropertyKey, In<uint32_t>, OutString), (getStringProperty, InString, OutString),
             (setStringProperty, InString, InString), (getBinaryProperty, InString, OutArray<uint8_t>),
             (setBinaryProperty, InString, InArray<uint8_t>), (deleteProperty, InString),
             (getPropertyKeyDeferred, In<uint32_t>, OutItf<IFutureString>),
             (getStringPropertyDeferred, InString, OutItf<IFutureString>),
             (setStringPropertyDeferred, InString, InString, OutItf<IFuture>),
             (getBinaryPropertyDeferred, InString, OutItf<IFutureArrayOfByte>),
             (setBinaryPropertyDeferred, InString, InArray<uint8_t>, OutItf<IFuture>),
             (deletePropertyDeferred, InString, OutItf<IFuture>));

// Sends access level 0 (system properties) at once; no answer is awaited.
KX_INTERFACE(IInternalPropertyCotask, IPropertyCotask, "86E50053-AD40-44A9-8BBB-278AE043375F",
             (allowAccessToSystemProperties));

static_assert(sizeof(IPropertyCotask::Table) == 16 * sizeof(void*));
static_assert(sizeof(IInternalPropertyCotask::Table) == 17 * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork
