/*
 * Queues both sequences on a local LED controller, then polls until the queue is empty, with the
 * wait between polls supplied by the caller.
 */
#include "LedTest.h"

#include "led/LedSequenceStorage.h"

#include <chrono>
#include <thread>

int runLedTest(std::ostream& out, LedThreads threads, const std::function<void(LedController&)>& pause) {
    out << "Start led test sequence" << std::endl;
    LedController controller(threads);
    // Checked before anything is queued; the start line is already out by then.
    if (controller.getDriver() == nullptr) return 1;
    controller.getMessageState()->addSequenceToQueue(&LedSequenceStorage::testBinary);
    controller.getMessageState()->addSequenceToQueue(&LedSequenceStorage::testLinear);
    while (controller.getMessageState()->hasData()) pause(controller);
    out << "Led test sequence complete, exiting" << std::endl;
    return 0;
}

void ledTestPause(LedController&) {
    std::this_thread::sleep_for(std::chrono::milliseconds{250});
}
