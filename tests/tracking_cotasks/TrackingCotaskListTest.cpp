// The cotask list: count, elements as counted references, range errors, release order.
#include "CotaskTestObjects.h"

#include "cotasks/TrackingCotaskList.h"

#include <gtest/gtest.h>

namespace Kestrovanix::CotaskTest {
namespace {

// A cotask that notes when it goes, and answers its stage as its name.
class NamedCotask
    : public InterfaceContract::Implements<NamedCotask, InterfaceContract::InterfacedObject, ITrackingCotask> {
public:
    // The list of released names is held by reference, so it must outlive each cotask. The tests
    // declare it first, which makes it the last to be destroyed.
    NamedCotask(int name, std::vector<int>& released) : _name(name), _released(released) {}
    ~NamedCotask() override { _released.push_back(_name); }
    void isTaskFinished(InterfaceContract::LongBool& finished) const { finished = false; }
    // Forwards to the plain getter, so the name comes back whichever way the state is asked for.
    void getExtrapolatedState(const KestrovanixMath::poseP3Q<float>&, float, State& state) const { getState(0, state); }
    void getState(float, State& state) const { state.stability.stage = _name; }

private:
    int _name;
    std::vector<int>& _released;
};

// Reads the name back through the interface, which also shows that the reference still leads to a
// live object.
std::int32_t stageOf(const ITrackingCotask& cotask) {
    State state;
    cotask.getState(0.05f, state);
    return state.stability.stage;
}

TEST(TrackingCotaskListTest, ElementsAreCountedReferencesAndAnIndexPastTheEndFails) {
    std::vector<int> released;
    std::vector<ITrackingCotask> elements;
    elements.push_back(ObjectPtr<NamedCotask>::create(2, released).as<ITrackingCotask>());
    elements.push_back(ObjectPtr<NamedCotask>::create(1, released).as<ITrackingCotask>());
    // The vector is moved in and its temporaries are gone, so from here on the list holds the only
    // reference to each element.
    auto list = ObjectPtr<TrackingCotaskList>::create(std::move(elements)).as<ITrackingCotaskList>();

    std::uint32_t count = 0;
    list.getCount(count);
    EXPECT_EQ(count, 2u);
    ITrackingCotask first;
    list.getElement(0, first);
    // The cotasks were added as 2, then 1, so the answer 2 at index 0 shows that the list keeps
    // the order of insertion.
    EXPECT_EQ(stageOf(first), 2);

    try {
        ITrackingCotask element;
        list.getElement(2, element);
        ADD_FAILURE() << "index 2 of 2 was answered";
    } catch (const InterfaceContract::Exception& e) {
        EXPECT_EQ(e.code(), InterfaceContract::Codes::Fail);
        // This is the text of the range error thrown by vector::at in libstdc++; another standard
        // library words it differently.
        EXPECT_EQ(e.message(), "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)");
    }
    // Through the table, the caller's slot keeps what it held.
    ITrackingCotask kept = first;
    // The raw call returns a code instead of throwing. The slot must not be cleared before the
    // index is checked, or the caller would lose the reference it held.
    EXPECT_EQ(list.get()->table->getElement(list.raw(), 2, kept.rawSlot()), InterfaceContract::Codes::Fail);
    EXPECT_EQ(kept.raw(), first.raw());

    list = {};
    // Only cotask 1 goes with the list; cotask 2 is still held by two references here.
    EXPECT_EQ(released, (std::vector<int>{1}));  // the held element outlives the list
    EXPECT_EQ(stageOf(first), 2);
    kept = {};
    first = {};
    // Cotask 2 goes when the second of its two references is dropped.
    EXPECT_EQ(released, (std::vector<int>{1, 2}));
}

TEST(TrackingCotaskListTest, AnEmptyElementEmptiesTheOutReferenceAndElementsGoInOrder) {
    std::vector<int> released;
    // Starts with one empty reference at index 0, ahead of the two real cotasks.
    std::vector<ITrackingCotask> elements(1);
    elements.push_back(ObjectPtr<NamedCotask>::create(7, released).as<ITrackingCotask>());
    elements.push_back(ObjectPtr<NamedCotask>::create(8, released).as<ITrackingCotask>());
    auto list = ObjectPtr<TrackingCotaskList>::create(std::move(elements)).as<ITrackingCotaskList>();
    ITrackingCotask element;
    // Fills the reference first, so that the empty answer to the next call has something to clear.
    // That also gives up the extra reference to cotask 7, leaving the list as its only holder.
    list.getElement(1, element);
    list.getElement(0, element);
    EXPECT_FALSE(element);
    list = {};
    // The list releases its elements from front to back.
    EXPECT_EQ(released, (std::vector<int>{7, 8}));
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest
