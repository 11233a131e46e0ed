#pragma once
// The requests of the property client: each sends one operation's messages and completes
// its future with the device's answer or with the reason it failed.

#include <kestrovanix/devicenetwork/tasks/PropertyCotask.h>

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

// A failure that belongs to the request: it completes the future instead of ending the run.
class RequestFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class F>
class FutureRequest : public Cotask::Request {
public:
    using FuturePtr = InterfaceContract::ObjectPtr<F>;

    void run(Cotask& client) final {
        try {
            body(client);
        } catch (const RequestFailure&) {
            fail(std::current_exception());
        } catch (const std::invalid_argument&) {
            fail(std::current_exception());
        }
    }
    void cancel() final { fail(std::make_exception_ptr(std::runtime_error("Task finished"))); }

    const FuturePtr future = FuturePtr::create();

protected:
    // Stream failures leave body: the worker cancels the request.
    virtual void body(Cotask& client) = 0;

private:
    void fail(std::exception_ptr error) noexcept {
        try {
            future->setException(std::move(error));
        } catch (...) {
            // Already completed: the first outcome stands.
        }
    }
};

using StringFuture = InterfaceContract::Future<IFutureString, true>;
using BytesFuture = InterfaceContract::Future<IFutureArrayOfByte, true>;

class GetPropertyKeyRequest final : public FutureRequest<StringFuture> {
public:
    explicit GetPropertyKeyRequest(uint32_t index) : index(index) {}
    const uint32_t index;

private:
    void body(Cotask& client) override;
};

template <class F>
class GetPropertyRequest final : public FutureRequest<F> {
public:
    explicit GetPropertyRequest(std::string key) : key(std::move(key)) {}
    const std::string key;

private:
    void body(Cotask& client) override;
};

class SetPropertyRequest final : public FutureRequest<InterfaceContract::FutureVoid> {
public:
    SetPropertyRequest(std::string key, std::vector<uint8_t> value) : key(std::move(key)), value(std::move(value)) {}
    const std::string key;
    const std::vector<uint8_t> value;

private:
    void body(Cotask& client) override;
};

class DeletePropertyRequest final : public FutureRequest<InterfaceContract::FutureVoid> {
public:
    explicit DeletePropertyRequest(std::string key) : key(std::move(key)) {}
    const std::string key;

private:
    void body(Cotask& client) override;
};

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager
