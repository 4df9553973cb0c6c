#include "TestFiles.h"
#include "TestSupport.h"
#include "cvSpinEditDelayed.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarn::test;

namespace {

// A control with a short delay and counters of both events.
struct RDelayed {
  explicit RDelayed(int Delay) {
    Spin.SetDelay(Delay);
    Spin.OnChange = [this](QObject*) { ++Changes; };
    Spin.OnChanged = [this](QObject* Sender) {
      EXPECT_EQ(Sender, &Spin);
      ++Delayed;
      Values.push_back(Spin.Value());
    };
  }
  TVexaSpinEditD Spin;
  int Changes = 0;
  int Delayed = 0;
  std::vector<int> Values;
};

} // namespace

TEST(VexaSpinEditD, ANewControlWaits1200MsAndFiresOnceUnlessStopped) {
  TVexaSpinEditD spin;
  EXPECT_EQ(spin.Delay(), 1200);
  EXPECT_TRUE(spin.TimerActive());
  int delayed = 0;
  spin.OnChanged = [&](QObject*) { ++delayed; };
  EXPECT_TRUE(QTest::qWaitFor([&] { return delayed == 1; }, 5000));
  EXPECT_FALSE(spin.TimerActive());

  TVexaSpinEditD stopped;
  stopped.StopTimer();
  EXPECT_FALSE(stopped.TimerActive());
  EXPECT_EQ(ErrorText<ERangeError>([&] { stopped.SetDelay(-1); }),
            QStringLiteral("Range check error"));
  EXPECT_EQ(stopped.Delay(), 1200);
}

TEST(VexaSpinEditD, AValueAboveTheMaximumIsPulledBackAfterTheDelayAndReportedTwice) {
  RDelayed d(40);
  d.Spin.SetMaxValue(100);
  d.Spin.selectAll();
  QTest::keyClicks(&d.Spin, QStringLiteral("150"));
  EXPECT_EQ(d.Changes, 3); // 1, 15, 150: OnChange at once
  EXPECT_EQ(d.Delayed, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return d.Delayed == 1; }, 5000));
  EXPECT_EQ(d.Spin.Value(), 100);
  EXPECT_EQ(d.Values, std::vector<int>{100});
  // Pulling the value back was a change: once more after a further delay, then quiet.
  EXPECT_TRUE(QTest::qWaitFor([&] { return d.Delayed == 2; }, 5000));
  EXPECT_FALSE(d.Spin.TimerActive());

  // A nonzero minimum pulls a smaller value up.
  RDelayed low(40);
  low.Spin.SetMinValue(10);
  low.Spin.SetMaxValue(20);
  low.Spin.selectAll();
  QTest::keyClicks(&low.Spin, QStringLiteral("3"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return low.Delayed >= 1; }, 5000));
  EXPECT_EQ(low.Values.front(), 10);
}

TEST(VexaSpinEditD, EachChangeRestartsTheWaitAndDelayZeroSendsNoDelayedEvent) {
  RDelayed d(60000);
  d.Spin.SetValue(1);
  QTest::qWait(200);
  const int waited = d.Spin.RemainingTime();
  EXPECT_LE(waited, 60000 - 150);
  d.Spin.SetValue(2);
  EXPECT_GT(d.Spin.RemainingTime(), waited); // the wait started over
  d.Spin.SetDelay(30);
  EXPECT_TRUE(QTest::qWaitFor([&] { return d.Delayed == 1; }, 5000));
  EXPECT_EQ(d.Values, std::vector<int>{2});

  RDelayed none(0);
  EXPECT_FALSE(none.Spin.TimerActive());
  none.Spin.SetValue(7);
  EXPECT_EQ(none.Changes, 1);
  EXPECT_FALSE(none.Spin.TimerActive());
  QTest::qWait(100);
  EXPECT_EQ(none.Delayed, 0);
  // A delay given again arms the timer that was never stopped.
  none.Spin.SetDelay(30);
  EXPECT_TRUE(QTest::qWaitFor([&] { return none.Delayed == 1; }, 5000));
}
