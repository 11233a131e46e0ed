#pragma once
// The generic half of a cotask constructor: a descriptor names the task (Descriptor::TaskID),
// the cotask type is built from (network, node, argument) and gives its task connection
// (getConnection). No state; any thread.

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/devicenetwork/Interop.h>

#include <utility>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Client {

template <class Descriptor, class CotaskType>
class CotaskConstructor {
public:
    using CotaskPtr = InterfaceContract::ObjectPtr<CotaskType>;

    static void isSupported(const INetwork& network, NodeHandle node, InterfaceContract::LongBool& supported) {
        requireNetwork(network);
        network.nodeIsTaskSupported(node, Descriptor::TaskID, supported);
    }

    // One failing node fails the whole call: nodes stays as it was.
    static void findSupportedNodes(const INetwork& network, std::vector<NodeHandle>& nodes) {
        requireNetwork(network);
        std::vector<NodeHandle> all;
        network.getNodes(all);
        std::vector<NodeHandle> supported;
        for (const NodeHandle node : all) {
            InterfaceContract::LongBool answer{false};
            network.nodeIsTaskSupported(node, Descriptor::TaskID, answer);
            if (answer) supported.push_back(node);
        }
        nodes = std::move(supported);
    }

    // The started cotask, or an empty one when the network gives no downstream (a node
    // without the task, or one that refused it). On every failure the cotask made on the way
    // is released.
    template <class Argument>
    static CotaskPtr startTaskNative(const INetwork& network, NodeHandle node, const Argument& argument) {
        requireNetwork(network);
        CotaskPtr cotask = CotaskPtr::create(network, node, argument);
        const Interop::IConnection connection = cotask->getConnection();
        Interop::IDataReceiver downstream;
        network.nodeStartTask(node, Descriptor::TaskID, connection, downstream);
        if (!downstream) return {};
        connection.setDataReceiver(downstream);
        return cotask;
    }

private:
    static void requireNetwork(const INetwork& network) {
        if (!network) throw InterfaceContract::Exception(InterfaceContract::Codes::Pointer, "Network pointer is null");
    }
};

}  // namespace Kestrovanix::DeviceNetwork::Client
