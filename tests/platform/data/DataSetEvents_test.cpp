// Calculated fields, the filter event and searches, held notices while
// controls are disabled, data sources and links (master link, circular
// links), connections with their clients, and the exception hook.
#include <gtest/gtest.h>

#include "platform/data/ApplicationHook.h"
#include "platform/data/Connection.h"
#include "tests/platform/data/MemDataSet.h"

namespace platform::data::test {
namespace {

// Checks what a data set tells the objects around it. The link class here counts each kind of
// notice it gets, and the tests compare such counts, or lists of recorded values, after a known
// series of calls. Notices go from the data set through a data source to the link, once both ends
// are attached to the source. A fixture with many rows serves calculated fields, filtering and
// held notices, while links, connections and the exception hook use small sets of their own.
// Several lists check order as well as number, so the sequence of calls in a test matters.
class CountingLink : public TDataLink {
 public:
  int32_t Changes = 0, Scrolls = 0, Records = 0, Editings = 0, Updates = 0;

 protected:
  void DataSetChanged() override { ++Changes; }
  void DataSetScrolled(int32_t) override { ++Scrolls; }
  void RecordChanged(TField*) override { ++Records; }
  void EditingChanged() override { ++Editings; }
  void UpdateData() override { ++Updates; }
};

// 1,000 rows with Qty 1..1000 and a calculated Total = Qty * 10.
class Calculated : public ::testing::Test {
 protected:
  TMemDataSet ds{{{u"Qty", TFieldType::ftInteger}, {u"Name", TFieldType::ftString, 10}}};
  int32_t calcRuns = 0;

  void SetUp() override {
    // The definitions must be up to date before CreateFields can make Qty and Name from them; the
    // two calculated fields are then added by hand behind them.
    ds.FieldDefs().Update();
    ds.CreateFields();
    ds.AddField(std::make_unique<TIntegerField>(), u"Total", TFieldKind::fkCalculated);
    ds.AddField(std::make_unique<TStringField>(), u"Label", TFieldKind::fkCalculated)
        .SetSize(10);  // the last calculated field ends the record buffer
    ds.OnCalcFields = [this](TDataSet& d) {
      ++calcRuns;
      TField& qty = d.FieldByName(u"Qty");
      // A new record has no Qty yet. Without the return, a product and a label would be made from
      // a null value.
      if (qty.IsNull()) return;
      d.FieldByName(u"Total").SetAsInteger(qty.AsInteger() * 10);
      d.FieldByName(u"Label").SetAsString(u"Menge " + qty.AsString() + u" Stück");
    };
    int32_t next = 1;
    ds.AddRows(1000, [&](TDataSet& d) { d.FieldByName(u"Qty").SetAsInteger(next++); });
  }
  int32_t Qty() { return ds.FieldByName(u"Qty").AsInteger(); }
  int32_t Total() { return ds.FieldByName(u"Total").AsInteger(); }
};

TEST_F(Calculated, ValuesFollowEachRecordAndEachEditWithAutoCalcFields) {
  // From row 1 to row 42, whose Total is 42 * 10.
  ds.MoveBy(41);
  EXPECT_EQ(Total(), 420);
  EXPECT_EQ(ds.FieldByName(u"Label").AsString(), u"Menge 42 S");  // cut to its 10 characters
  EXPECT_TRUE(ds.FieldByName(u"Total").Calculated());
  // Calculated fields have no place among the stored columns, whose numbers start at 1.
  EXPECT_LE(ds.FieldByName(u"Total").FieldNo(), 0);
  ds.Edit();
  ds.FieldByName(u"Qty").SetAsInteger(5);
  EXPECT_EQ(Total(), 50);  // recalculated at once
  ds.Cancel();
  EXPECT_EQ(Total(), 420);
  ds.SetAutoCalcFields(false);
  ds.Edit();
  ds.FieldByName(u"Qty").SetAsInteger(6);
  EXPECT_EQ(Total(), 420);  // not before the record is read again
  // Post ends the edit and the row is calculated again: 6 * 10.
  ds.Post();
  EXPECT_EQ(Total(), 60);
  EXPECT_THROW(ds.FieldByName(u"Total").SetAsInteger(1), EDatabaseError);  // browse state
}

TEST_F(Calculated, FilterEventAndFindNextTogether) {
  int32_t offered = 0;
  // Accepts every hundredth row, judged by the calculated total.
  ds.SetOnFilterRecord([&](TDataSet& d, bool& accept) {
    ++offered;
    EXPECT_EQ(d.State(), TDataSetState::dsFilter);
    // Total is already calculated for the offered row. Qty 100 gives 1000 and passes, Qty 150
    // gives 1500 and does not, so ten of the 1,000 rows pass.
    accept = d.FieldByName(u"Total").AsInteger() % 1000 == 0;
  });
  // Not filtered: browsing shows every row, the searches use the event.
  ds.First();
  ds.Next();
  EXPECT_EQ(Qty(), 2);
  // With Filtered off, plain moves do not call the event.
  EXPECT_EQ(offered, 0);
  EXPECT_TRUE(ds.FindFirst());
  EXPECT_EQ(Qty(), 100);
  EXPECT_TRUE(ds.Found());
  EXPECT_TRUE(ds.FindNext());
  EXPECT_EQ(Qty(), 200);
  EXPECT_TRUE(ds.FindLast());
  EXPECT_EQ(Qty(), 1000);
  // Row 1000 is the last match, so the search fails and Found turns false.
  EXPECT_FALSE(ds.FindNext());
  EXPECT_FALSE(ds.Found());
  EXPECT_EQ(Qty(), 1000);  // position kept
  EXPECT_TRUE(ds.FindPrior());
  EXPECT_EQ(Qty(), 900);
  // Next ignores the filter while Filtered is off, so it goes from 900 to 901 and not to 1000.
  ds.Next();
  EXPECT_EQ(Qty(), 901);
  // Filtered: only accepted rows are shown and counted.
  ds.SetFiltered(true);
  ds.First();
  EXPECT_EQ(Qty(), 100);
  ds.Next();
  EXPECT_EQ(Qty(), 200);
  EXPECT_EQ(ds.RecordCount(), 10);
  ds.Last();
  EXPECT_EQ(Qty(), 1000);
  EXPECT_TRUE(ds.FindPrior());
  EXPECT_EQ(Qty(), 900);
  int32_t shown = 0;
  for (ds.First(); !ds.Eof(); ds.Next()) ++shown;
  EXPECT_EQ(shown, 10);
}

TEST_F(Calculated, DisableControlsHoldsNoticesUntilTheLastEnable) {
  TDataSource source;
  CountingLink link;
  link.SetDataSource(&source);
  source.SetDataSet(&ds);
  // Attaching the set may already have sent notices, so these counters start again from zero.
  link.Changes = link.Scrolls = link.Records = link.Editings = 0;
  // The calls nest: two disables need two enables, and the first enable below releases nothing.
  ds.DisableControls();
  ds.DisableControls();
  EXPECT_TRUE(ds.ControlsDisabled());
  ds.Next();
  ds.Edit();
  ds.FieldByName(u"Qty").SetAsInteger(99);
  ds.Post();  // requests still reach the link
  ds.Last();
  EXPECT_EQ(link.Updates, 1);
  ds.EnableControls();
  EXPECT_EQ(link.Changes + link.Scrolls + link.Records + link.Editings, 0);
  ds.EnableControls();
  EXPECT_FALSE(ds.ControlsDisabled());
  // Two moves, an edit, a field change and a post are merged into a single Changes notice.
  EXPECT_EQ(link.Changes, 1);
  EXPECT_EQ(link.Scrolls + link.Records + link.Editings, 0);
  ds.Prior();
  EXPECT_EQ(link.Scrolls, 1);
}

TEST(Links, EditingAndStateFollowTheDataSet) {
  TMemDataSet ds({{u"Qty", TFieldType::ftInteger}});
  TDataSource source;
  CountingLink link;
  std::vector<TDataSetState> states;
  // Records the state as seen through the source, which can differ from that of the data set.
  source.OnStateChange = [&](TDataSource& s) { states.push_back(s.State()); };
  link.SetDataSource(&source);
  source.SetDataSet(&ds);
  EXPECT_FALSE(link.Active());
  ds.Open();
  EXPECT_TRUE(link.Active());
  ds.Append();
  EXPECT_TRUE(link.Editing());
  ds.Cancel();
  EXPECT_FALSE(link.Editing());
  // One notice on entering dsInsert and one on leaving it.
  EXPECT_EQ(link.Editings, 2);
  // Disabling the source cuts off the link while the data set stays open; in the list of states
  // this appears as dsInactive and then dsBrowse.
  source.SetEnabled(false);
  EXPECT_FALSE(link.Active());
  source.SetEnabled(true);
  link.Edit();  // AutoEdit starts editing (an empty set inserts)
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  ds.Cancel();
  ds.Close();
  EXPECT_EQ(states, (std::vector<TDataSetState>{TDataSetState::dsBrowse, TDataSetState::dsInsert,
                                                 TDataSetState::dsBrowse, TDataSetState::dsInactive,
                                                 TDataSetState::dsBrowse, TDataSetState::dsInsert,
                                                 TDataSetState::dsBrowse, TDataSetState::dsInactive}));
}

TEST(Links, CircularLinksAreRefused) {
  TMemDataSet master({{u"ID", TFieldType::ftInteger}});
  TMemDataSet detail({{u"ID", TFieldType::ftInteger}});
  TDataSource masterSource, detailSource;
  masterSource.SetDataSet(&master);
  detailSource.SetDataSet(&detail);
  detail.SetMasterSource(&masterSource);
  EXPECT_TRUE(master.IsLinkedTo(&detailSource));  // detail's master is master
  EXPECT_FALSE(detail.IsLinkedTo(&masterSource));
  masterSource.SetName(u"MasterQuelle");
  try {
    // detail already has master behind masterSource. Pointing that source at detail would make
    // detail its own master, so the call throws and the source keeps its old data set.
    masterSource.SetDataSet(&detail);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"MasterQuelle: Zirkuläre Datenverbindungen sind nicht erlaubt");
  }
  EXPECT_EQ(masterSource.DataSet(), &master);
}

TEST(Links, MasterLinkWatchesItsFields) {
  TMemDataSet master({{u"ID", TFieldType::ftInteger}, {u"Name", TFieldType::ftString, 10}});
  TMemDataSet detail({{u"MasterID", TFieldType::ftInteger}});
  int32_t next = 1;
  master.AddRows(3, [&](TDataSet& d) { d.FieldByName(u"ID").SetAsInteger(next++); });
  detail.Open();
  TDataSource source;
  source.SetDataSet(&master);
  TMasterDataLink link(&detail);
  std::vector<int32_t> changes;
  int32_t disables = 0;
  // Index 0 needs at least one resolved field. With none, the link calls OnMasterDisable instead.
  link.OnMasterChange = [&](TMasterDataLink& l) { changes.push_back(l.Fields()[0]->AsInteger()); };
  link.OnMasterDisable = [&](TMasterDataLink&) { ++disables; };
  EXPECT_EQ(link.GetDetailDataSet(), &detail);
  link.SetDataSource(&source);
  EXPECT_EQ(disables, 1);  // no fields to watch yet
  // Resolving ID makes the link report at once, with the value 1 of the first row.
  link.SetFieldNames(u"ID");
  master.Next();
  master.Edit();
  master.FieldByName(u"Name").SetAsString(u"x");  // not watched
  master.FieldByName(u"ID").SetAsInteger(20);     // watched
  master.Post();
  // Opening the watch, scrolling, entering edit mode, the watched field, the post.
  EXPECT_EQ(changes, (std::vector<int32_t>{1, 2, 2, 20, 20}));
  EXPECT_THROW(link.SetFieldNames(u"Fehlt"), EDatabaseError);
  // A failed lookup leaves the list empty and does not keep the previous ID.
  EXPECT_TRUE(link.Fields().empty());
  master.Close();
  EXPECT_EQ(disables, 2);
}

// Supplies the steps a connection needs and logs them in order. The base class decides when they
// run; GetConnected reports FConnected, so both steps must set it.
class TTestConnection : public TCustomConnection {
 public:
  std::vector<String> Log;

 protected:
  void DoConnect() override { Log.push_back(u"DoConnect"); FConnected = true; }
  void DoDisconnect() override { Log.push_back(u"DoDisconnect"); FConnected = false; }
  bool GetConnected() const override { return FConnected; }

 public:
  void UnRegisterClient(TComponent* client) override {
    // The base call comes first, so the log entry is written only after the client has been
    // removed.
    TCustomConnection::UnRegisterClient(client);
    Log.push_back(u"Unregistered");
  }

 private:
  bool FConnected = false;
};

TEST(Connection, ConnectedRunsTheStepsAndTellsClients) {
  // Declared first and so destroyed last: the clients below go while the connection still exists.
  TTestConnection connection;
  connection.BeforeConnect = [&](TCustomConnection&) { connection.Log.push_back(u"BeforeConnect"); };
  connection.AfterConnect = [&](TCustomConnection&) { connection.Log.push_back(u"AfterConnect"); };
  connection.BeforeDisconnect = [&](TCustomConnection&) { connection.Log.push_back(u"BeforeDisconnect"); };
  connection.AfterDisconnect = [&](TCustomConnection&) { connection.Log.push_back(u"AfterDisconnect"); };
  auto first = std::make_unique<TMemDataSet>(std::vector<TColumn>{{u"ID", TFieldType::ftInteger}});
  TMemDataSet second({{u"ID", TFieldType::ftInteger}});
  TDataSource notADataSet;
  connection.RegisterClient(first.get(), [&](TCustomConnection&, bool on) {
    connection.Log.push_back(on ? u"Client on" : u"Client off");
  });
  // A client that is no data set can be registered too but is left out of DataSetCount and
  // DataSets, so index 1 is second.
  connection.RegisterClient(&notADataSet);
  connection.RegisterClient(&second);
  EXPECT_EQ(connection.DataSetCount(), 2);
  EXPECT_EQ(connection.DataSets(1), &second);
  connection.SetConnected(true);
  connection.SetConnected(true);  // already connected: nothing
  EXPECT_TRUE(connection.Connected());
  connection.Close();
  // Clients hear of the connection after DoConnect and before AfterConnect. On the way back they
  // are told before DoDisconnect, while the connection is still up. Only first gave a callback,
  // hence one entry each way.
  EXPECT_EQ(connection.Log,
            (std::vector<String>{u"BeforeConnect", u"DoConnect", u"Client on", u"AfterConnect",
                                 u"BeforeDisconnect", u"Client off", u"DoDisconnect", u"AfterDisconnect"}));
  first.reset();  // a freed client leaves the list
  EXPECT_EQ(connection.DataSetCount(), 1);
  connection.UnRegisterClient(&second);
  EXPECT_EQ(connection.DataSetCount(), 0);
  EXPECT_EQ(connection.Log.back(), u"Unregistered");
}

TEST(ExceptionHook, FailureWhileClosingInADestructorGoesToTheHandler) {
  String seen;
  SetApplicationExceptionHandler([&](const std::exception_ptr& error) {
    try {
      // An exception_ptr gives no direct access to its object, so the handler rethrows it to catch
      // the database error and read the message.
      std::rethrow_exception(error);
    } catch (const EDatabaseError& e) {
      seen = e.Message();
    }
  });
  {
    // The inner block ends the life of the data set while the handler is still installed. Its
    // destructor closes the open set, and the failure has to go to the handler because an
    // exception leaving a destructor would by default end the program.
    TMemDataSet ds({{u"ID", TFieldType::ftInteger}});
    ds.Open();
    ds.FailClose = true;
  }
  // The handler refers to the local seen, so it must be removed before the test returns.
  SetApplicationExceptionHandler({});
  EXPECT_EQ(seen, u"Schließen fehlgeschlagen");
}

}  // namespace
}  // namespace platform::data::test
