// The growable array: the zero-filled empty state, growth, removal, and the
// paths where no buffer can be had.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <FakeHardware.hpp>
#include <vector.hpp>

namespace
{
    template <class T>
    std::vector<T> Contents(Vector<T> &V)
    {
        return std::vector<T>(V.begin(), V.end());
    }

    // An element type whose array allocation always fails, as the kernel
    // heap does when memory runs out.
    struct Unobtainable
    {
        int Value;
        static void *operator new[](size_t) noexcept { return nullptr; }
        static void operator delete[](void *) noexcept {}
    };

    class VectorTest : public ::testing::Test
    {
    protected:
        void SetUp() override { FakeHardware::Reset(); }
    };
}

TEST_F(VectorTest, ZeroFilledStorageIsAnEmptyVector)
{
    alignas(Vector<int>) unsigned char Storage[sizeof(Vector<int>)];
    memset(Storage, 0, sizeof(Storage));
    auto *V = reinterpret_cast<Vector<int> *>(Storage); // no constructor runs, as for a kernel global
    EXPECT_EQ(V->size(), 0u);
    EXPECT_EQ(V->begin(), V->end());
    V->push_back(7);
    EXPECT_EQ(V->capacity(), 5u);
    EXPECT_EQ(Contents(*V), std::vector<int>{7});
    V->~Vector();
}

TEST_F(VectorTest, GrowsByFiveKeepingOrder)
{
    Vector<int> V;
    for (int i = 0; i < 5; i++)
        V.push_back(i);
    EXPECT_EQ(V.capacity(), 5u);
    int *Before = V.begin();
    V.push_back(5);
    EXPECT_EQ(V.capacity(), 10u);
    EXPECT_NE(V.begin(), Before);
    EXPECT_EQ(Contents(V), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (int i = 6; i < 11; i++)
        V.push_back(i);
    EXPECT_EQ(V.capacity(), 15u);
    EXPECT_EQ(V.size(), 11u);
}

TEST_F(VectorTest, PushingOwnElementWhileGrowing)
{
    Vector<std::string> V;
    for (int i = 0; i < 5; i++)
        V.push_back("element " + std::to_string(i));
    V.push_back(V[0]); // the argument lives in the buffer that growth releases
    EXPECT_EQ(V.size(), 6u);
    EXPECT_EQ(V[5], "element 0");
}

TEST_F(VectorTest, RemoveClosesTheGapAndKeepsCapacity)
{
    struct
    {
        uint64_t Position;
        std::vector<char> Expected;
    } Cases[] = {{0, {'b', 'c'}}, {1, {'a', 'c'}}, {2, {'a', 'b'}}, {3, {'a', 'b', 'c'}}, {~0ULL, {'a', 'b', 'c'}}};
    for (const auto &Case : Cases)
    {
        Vector<char> V;
        V.push_back('a');
        V.push_back('b');
        V.push_back('c');
        char *Buffer = V.begin();
        V.remove(Case.Position);
        EXPECT_EQ(Contents(V), Case.Expected) << Case.Position;
        EXPECT_EQ(V.capacity(), 5u);
        EXPECT_EQ(V.begin(), Buffer);
    }
}

// The removed element's slot is cleared before the gap closes; for the last
// element nothing moves over it, so the clearing alone leaves no stale
// listener pointer behind the end.
TEST_F(VectorTest, RemovingTheLastElementZeroFillsItsSlot)
{
    int Listeners[3];
    Vector<int *> V;
    for (int &L : Listeners)
        V.push_back(&L);
    int **Buffer = V.begin();
    V.remove(2);
    EXPECT_EQ(Contents(V), (std::vector<int *>{&Listeners[0], &Listeners[1]}));
    EXPECT_EQ(Buffer[2], nullptr);
    V.remove(1);
    EXPECT_EQ(Buffer[1], nullptr);
    EXPECT_EQ(Buffer[0], &Listeners[0]);
}

// The edges of the small operations, each on a vector of capacity 5 that
// must keep its buffer. A full vector's buffer ends at its last element, so
// under ASan a read one slot too far fails the test.
TEST_F(VectorTest, SmallOperationsAtTheirEdgesKeepTheBuffer)
{
    struct
    {
        const char *Name;
        std::vector<int> Start;
        void (*Operation)(Vector<int> &);
        std::vector<int> Expected;
    } const Cases[] = {
        {"pop_back of one", {7}, [](Vector<int> &V) { V.pop_back(); }, {}},
        {"push_back after pop_back of one", {7}, [](Vector<int> &V) { V.pop_back(), V.push_back(9); }, {9}},
        {"reverse of two", {1, 2}, [](Vector<int> &V) { V.reverse(); }, {2, 1}},
        {"reverse of one", {1}, [](Vector<int> &V) { V.reverse(); }, {1}},
        {"resize to exactly the capacity", {1, 2}, [](Vector<int> &V) { V.resize(5); }, {1, 2, 0, 0, 0}},
        {"remove the first of a full vector", {1, 2, 3, 4, 5}, [](Vector<int> &V) { V.remove(0); }, {2, 3, 4, 5}},
        {"remove the middle of a full vector", {1, 2, 3, 4, 5}, [](Vector<int> &V) { V.remove(2); }, {1, 2, 4, 5}},
        {"remove the last of a full vector", {1, 2, 3, 4, 5}, [](Vector<int> &V) { V.remove(4); }, {1, 2, 3, 4}},
        {"remove past a full vector", {1, 2, 3, 4, 5}, [](Vector<int> &V) { V.remove(5); }, {1, 2, 3, 4, 5}},
    };
    for (const auto &C : Cases)
    {
        Vector<int> V;
        for (int Value : C.Start)
            V.push_back(Value);
        ASSERT_EQ(V.capacity(), 5u) << C.Name;
        int *Buffer = V.begin();
        C.Operation(V);
        EXPECT_EQ(Contents(V), C.Expected) << C.Name;
        EXPECT_EQ(V.capacity(), 5u) << C.Name;
        EXPECT_EQ(V.begin(), Buffer) << C.Name;
    }
}

TEST_F(VectorTest, ArrayLengthFailureLeavesTheVectorAsItWas)
{
    Vector<uint64_t> V;
    V.push_back(1);
    V.push_back(2);
    uint64_t *Buffer = V.begin();
    V.reserve(0x1000000000000000ULL); // times 8 bytes does not fit
    EXPECT_EQ(V.begin(), Buffer);
    EXPECT_EQ(V.capacity(), 5u);
    EXPECT_EQ(Contents(V), (std::vector<uint64_t>{1, 2}));
    EXPECT_NE(FakeHardware::SerialOutput().find("__cxa_throw_bad_array_new_length"), std::string::npos);
}

TEST_F(VectorTest, FailedAllocationStoresNothing)
{
    Vector<Unobtainable> V;
    V.push_back({1});
    EXPECT_EQ(V.size(), 0u);
    EXPECT_EQ(V.capacity(), 0u);
    EXPECT_EQ(V.begin(), nullptr);
    V.reserve(10);
    V.resize(3);
    EXPECT_EQ(V.size(), 0u);
    EXPECT_EQ(V.capacity(), 0u);
}

TEST_F(VectorTest, ReserveBelowTheSizeKeepsWhatFits)
{
    Vector<int> V;
    for (int i = 0; i < 4; i++)
        V.push_back(i);
    V.reserve(2);
    EXPECT_EQ(V.capacity(), 2u);
    EXPECT_EQ(Contents(V), (std::vector<int>{0, 1})); // under ASan, end() stays inside the buffer
    V.reserve(8);
    EXPECT_EQ(Contents(V), (std::vector<int>{0, 1}));
}

TEST_F(VectorTest, TheOtherOperationsDoWhatTheyAreCalled)
{
    Vector<int> Filled(3, 9);
    EXPECT_EQ(Contents(Filled), (std::vector<int>{9, 9, 9}));
    Vector<int> Zeros(2);
    EXPECT_EQ(Contents(Zeros), (std::vector<int>{0, 0}));

    Vector<int> V;
    EXPECT_TRUE(V.empty());
    for (int i = 1; i <= 4; i++)
        V.push_back(i);
    EXPECT_FALSE(V.empty());
    EXPECT_EQ(V.front(), 1);
    EXPECT_EQ(V.back(), 4);
    V.reverse();
    EXPECT_EQ(Contents(V), (std::vector<int>{4, 3, 2, 1}));
    V.pop_back();
    EXPECT_EQ(Contents(V), (std::vector<int>{4, 3, 2}));

    Vector<int> Copy(V);
    Copy[0] = 40;
    EXPECT_EQ(V[0], 4); // a copy has its own buffer
    Vector<int> Assigned;
    Assigned.push_back(100);
    Assigned = Copy;
    EXPECT_EQ(Contents(Assigned), (std::vector<int>{40, 3, 2}));
    Assigned = Assigned;
    EXPECT_EQ(Contents(Assigned), (std::vector<int>{40, 3, 2}));

    V.resize(6);
    EXPECT_EQ(Contents(V), (std::vector<int>{4, 3, 2, 0, 0, 0}));
    V.resize(1);
    EXPECT_EQ(Contents(V), (std::vector<int>{4}));
    V.clear();
    EXPECT_TRUE(V.empty());
    V.pop_back();
    EXPECT_EQ(V.size(), 0u);
}
