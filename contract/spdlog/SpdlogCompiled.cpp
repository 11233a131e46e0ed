// spdlog's definitions, compiled once per deliverable instead of in every file that logs.
// The deliverable builds with hidden visibility, so its registry stays its own.

#ifndef SPDLOG_COMPILED_LIB
#error SPDLOG_COMPILED_LIB must be defined for this file
#endif

#include <spdlog/async.h>
#include <spdlog/async_logger-inl.h>
#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/details/thread_pool-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_color_sinks-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>
#include <spdlog/spdlog-inl.h>

#include <mutex>

namespace spdlog {

// The `-inl.h` headers included above must come first, because an explicit instantiation emits
// code only for member bodies already visible at this point. This one covers the iterator-range
// constructor for the iterators of an initializer list of sinks.
template logger::logger(std::string name, sinks_init_list::iterator begin, sinks_init_list::iterator end);

namespace sinks {
template class base_sink<std::mutex>;
// With `null_mutex` locking does nothing, so a sink of this form must stay on one thread at a
// time.
template class base_sink<details::null_mutex>;
// Console sinks take their lock from a static mutex, so stdout and stderr sinks of this form
// serialize against each other. The base is listed separately because instantiating a derived
// class does not emit inherited members.
template class stdout_sink_base<details::console_mutex>;
template class stdout_sink_base<details::console_nullmutex>;
template class stdout_sink<details::console_mutex>;
template class stdout_sink<details::console_nullmutex>;
template class stderr_sink<details::console_mutex>;
template class stderr_sink<details::console_nullmutex>;
template class ansicolor_sink<details::console_mutex>;
template class ansicolor_sink<details::console_nullmutex>;
template class ansicolor_stdout_sink<details::console_mutex>;
template class ansicolor_stdout_sink<details::console_nullmutex>;
template class ansicolor_stderr_sink<details::console_mutex>;
template class ansicolor_stderr_sink<details::console_nullmutex>;
}  // namespace sinks

// These cover the synchronous factory only; another factory type needs its own instantiation. Each
// call registers the new logger by name, and a name already registered throws.
template std::shared_ptr<logger> stdout_logger_mt<synchronous_factory>(const std::string& name);
template std::shared_ptr<logger> stdout_logger_st<synchronous_factory>(const std::string& name);
template std::shared_ptr<logger> stderr_logger_mt<synchronous_factory>(const std::string& name);
template std::shared_ptr<logger> stderr_logger_st<synchronous_factory>(const std::string& name);
template std::shared_ptr<logger> stdout_color_mt<synchronous_factory>(const std::string& name, color_mode mode);
template std::shared_ptr<logger> stdout_color_st<synchronous_factory>(const std::string& name, color_mode mode);
// The mode decides whether colour codes are written; automatic mode depends on whether the target
// is a colour terminal.
template std::shared_ptr<logger> stderr_color_mt<synchronous_factory>(const std::string& name, color_mode mode);
template std::shared_ptr<logger> stderr_color_st<synchronous_factory>(const std::string& name, color_mode mode);

}  // namespace spdlog
