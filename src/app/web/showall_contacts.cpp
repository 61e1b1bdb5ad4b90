// ShowAll's contact views: the side bar's contact list and one contact's
// details with its conversations.
#include <sqlite3.h>

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <climits>

#include "app/store/configmgr.h"
#include "app/web/showall.h"
#include "core/klog.h"
#include "core/ksqlite.h"

namespace {

// Compared with the preferences' active group: this name keeps only contacts of type 1. It is also
// appended to every group list that GetConcatGroups builds.
const char kAllContacts[] = "All Contacts";
// A group name that applies no group filter. Like the name above, it closes every group list.
const char kEveryone[] = "Everyone";
// Written into the preferences when the active group no longer has any ids.
const char kMyContacts[] = "My Contacts";
// An active contact type that keeps only contacts whose mark is 1.
const char kStarred[] = "Starred Contacts";
// An active contact type that joins the contacts that have unseen mail.
const char kUnread[] = "Unread Mails";

// The group name is bound first. When an account is in context, its id is bound second, through
// the clause below.
const char kGroupIds[] = "SELECT  [id]    groupid FROM [group] WHERE [group].[name] = ?";
const char kGroupIdsOfAccount[] = " AND [account_id] = ?";
const char kGroupNames[] = "SELECT DISTINCT([name]) groupname FROM [group]";
// Binds the account id. GetConcatGroups picks this form only for a non-zero account.
const char kGroupNamesOfAccount[] = "SELECT DISTINCT([name]) groupname FROM [group] WHERE [account_id] = ?";
// Counts one contact's unseen mails. LoadContactList prepares it once and rebinds it for each
// listed contact.
const char kContactUnseen[] =
    "SELECT count(*) unseen_count FROM  contact_email_link JOIN mail_email_link JOIN mail ON "
    "contact_email_link.contact_id = ? AND contact_email_link.email_address_id = mail_email_link.email_address_id "
    "AND mail_email_link.mail_id = mail.id AND mail.unseen = 1";

// Pieces of the list and count statements.
const char kGroupJoin[] = " JOIN ( %s ) AS groupcontactids ";
// The %s takes the id list from GetActiveGroupId, for example " 4,9", which SQL reads as IN (
// 4,9).
const char kGroupMembers[] = "SELECT [contact_id] FROM contact_group_link  WHERE [group_id] IN (%s)";
// Carries no ON condition. The join's condition is the unseendetails clause that
// GetContactLoadQueries adds.
const char kUnseenJoin[] = " JOIN (%s) unseendetails";
const char kUnseenContacts[] =
    "SELECT  contact_id  FROM contact_email_link JOIN mail_email_link JOIN mail ON "
    "contact_email_link.email_address_id = mail_email_link.email_address_id AND mail_email_link.mail_id = mail.id "
    "AND mail.unseen = 1 Group by contact_email_link.contact_id";
// Contacts that have at least one address with total_sent above zero. It is used when
// show_sender_emails is 1.
const char kSentTo[] =
    "SELECT [contact_id] FROM analytics_email JOIN contact_email_link WHERE contact_email_link.email_address_id = "
    "analytics_email.email_address_id AND total_sent > 0 GROUP BY [contact_id]";
// Contacts of the same name keep one order, so pages never share or skip one.
const char kSentToList[] =
    " SELECT [contact].[id] contactid ,[contact].[account_id] accountid ,[contact].[name] name,[contact].[mark] mark "
    ",[contact].[type] type ,[contact].[photo_etag] photoetag, [fts_contact].[email] emaillist, "
    "[fts_contact].[phone] phonelist,[fts_contact].[tag] taglist FROM fts_contact JOIN contact %s %s ON  "
    "[contact].[id] = [fts_contact].[rowid] %s WHERE [contact].[id]  IN (%s) ORDER BY name COLLATE NOCASE ASC, "
    "contactid ASC";
// The andClauses are appended after this text, so the search's match clause follows the IN list.
const char kSentToCountSearch[] =
    " SELECT COUNT([contact].[id]) cnt FROM fts_contact JOIN contact %s %s ON [contact].[id] = [fts_contact].[rowid] "
    "AND [contact].[rowid] IN(%s)";
// This already has a WHERE, so the " AND ..." clauses appended after it join on directly.
const char kSentToCount[] = " SELECT COUNT([contact].[id]) cnt FROM contact %s %s WHERE [contact].[rowid] IN(%s) ";
// Used only for a search of words that must match. Its single ? is the match clause, the first of
// the andClauses.
const char kList[] =
    "SELECT [contact].[id] contactid ,[contact].[account_id] accountid ,[contact].[name] name,[contact].[mark] mark "
    ",[contact].[type] type ,[contact].[photo_etag] photoetag ,[fts_contact].[email] emaillist, "
    "[fts_contact].[phone] phonelist,[fts_contact].[tag] taglist FROM [fts_contact], [contact]  %s %s WHERE "
    "[contact].[id] = [fts_contact].[rowid] %s ORDER BY [name] COLLATE NOCASE ASC, contactid ASC";
// Without a search, the page is cut from [contact] alone, walked in name
// order, and only its rows read their full-text row: reading that row for
// every contact before the sort costs more than the rest of the answer.
// [fts_contact_content] holds the full-text rows' ids, so the page still
// leaves out a contact without one, as the join above does.
const char kListPage[] =
    "SELECT page.contactid contactid, page.accountid accountid, page.name name, page.mark mark, page.type type, "
    "page.photoetag photoetag, [fts_contact].[email] emaillist, [fts_contact].[phone] phonelist, [fts_contact].[tag] "
    "taglist FROM (SELECT [contact].[id] contactid ,[contact].[account_id] accountid ,[contact].[name] name,"
    "[contact].[mark] mark ,[contact].[type] type ,[contact].[photo_etag] photoetag FROM [contact] CROSS JOIN "
    "[fts_contact_content] AS present ON present.[docid] = [contact].[id] %s %s WHERE present.[docid] = "
    "[contact].[id] %s ORDER BY [name] COLLATE NOCASE ASC, contactid ASC %s) AS page CROSS JOIN [fts_contact] ON "
    "[fts_contact].[rowid] = page.contactid ORDER BY page.name COLLATE NOCASE ASC, page.contactid ASC";
// Takes the WHERE form of the filters, because nothing here starts a WHERE of its own.
const char kCount[] = "SELECT COUNT(*) AS cnt FROM contact %s %s ";
// A search of left-out words cuts its page as the list without a search
// does: the full-text rows are read for the matches and the page only.
const char kExcluded[] =
    " [contact].[id] NOT IN (SELECT [rowid] FROM fts_contact WHERE fts_contact match ?)";
// Its ON clause lets the appended andClauses, starting with the match, extend the join condition.
const char kCountSearch[] =
    "SELECT COUNT(*) AS cnt FROM fts_contact JOIN contact %s %s ON [contact].[id] = [fts_contact].[rowid] ";

// Contact details.
const char kAddressIds[] =
    "SELECT group_concat(email_address_id) emailids FROM contact_email_link WHERE contact_email_link.contact_id = ?";
// The address ids go into the text, not a binding, so callers pass only lists that IsIdList
// accepted.
const char kTotals[] =
    "SELECT SUM(total_sent) sentcount,  SUM(total_received) recvcount FROM analytics_email WHERE "
    "[email_address_id] IN (%s)";
// Any such row requires a full-text row as well, since this is an inner join on [fts_contact].
const char kContactFields[] =
    "SELECT [contact].[name] name,[contact].[account_id] accountid,[contact].[mark] mark,[contact].[type] "
    "type,[contact].[photo_etag]  etag ,[contact].[id] contactid ,[contact].[notes] notes ,[fts_contact].[email] "
    "emaillist,[fts_contact].[phone] phonelist,[fts_contact].[tag] taglist FROM contact JOIN fts_contact ON "
    "[contact].[id] = [fts_contact].[rowid] AND [id] = ?";
// Unseen mails across all of the contact's addresses, unlike the per-contact count in the list.
const char kAddressesUnseen[] =
    "SELECT count(*)  unseen_count FROM mail_email_link JOIN mail ON mail_email_link.mail_id = mail.id AND "
    "mail_email_link.email_address_id in (%s) AND mail.unseen = 1 ";
// Every row also carries the number of conversations, counted before the
// page is cut.
const char kThreads[] =
    "SELECT module_id moduleid, mail.subject subject, mail.received_date recvtime, mail.message_id  messageid, "
    "mail.unseen unseen, details.threadcount threadcount FROM mail JOIN reference_master JOIN (SELECT * FROM ( "
    "SELECT MAX(mail.received_date) maxrecvtime, reference_master.parent_message_id pmsgid, COUNT(*) OVER () "
    "threadcount FROM mail JOIN reference_master JOIN mail_email_link ON "
    "mail.id = reference_master.mail_id AND mail.id = mail_email_link.mail_id AND mail_email_link.email_address_id  "
    "IN (%s) AND mail.account_id = %d  GROUP BY reference_master.parent_message_id) ORDER BY maxrecvtime DESC LIMIT "
    "%" PRId64 ", %" PRId64 ") details ON reference_master.parent_message_id = details.pmsgid AND mail.id = "
    "reference_master.mail_id AND mail.account_id = %d AND recvtime = details.maxrecvtime ORDER BY "
    "details.maxrecvtime DESC";
// Counts distinct parent message ids, that is, conversations. It is used when the page of threads
// came back empty.
const char kThreadCount[] =
    "SELECT COUNT(*) count  FROM (SELECT COUNT(*) FROM mail JOIN mail_email_link JOIN reference_master ON "
    "[mail].[id] = [mail_email_link].[mail_id] AND [reference_master].[mail_id] = [mail_email_link].[mail_id] WHERE "
    "[email_address_id] IN(%s) AND [account_id] = %d GROUP BY [reference_master].[parent_message_id])";

// With both factors capped here, (page - 1) * perPage stays below 10^18, well under INT64_MAX of
// about 9.2 * 10^18.
const int64_t kMaxNumber = 1000000000;

// A page number or size of the request, kept to a range whose products
// cannot overflow; below 0 reads as 0.
int64_t RequestNumber(const koString& text) {
  // Negative input clamps to 0 and large input to the cap: "-5" gives 0, and "2000000000" gives
  // 1000000000.
  int64_t value = text.ToInt64();
  return value < 0 ? 0 : value > kMaxNumber ? kMaxNumber : value;
}

// The search as one full-text phrase: an address must match in whole and in
// order, not as loose words. Its own double quotes would end the phrase. Of
// a mail's `"Name" <address>` only the address is among the contacts' addresses.
void AsPhrase(const koString& search, koString& out) {
  const char* begin = search.GetString();
  const char* end = begin + search.GetLength();
  // The last '<' is taken, so a text holding several brackets keeps only the final bracketed part.
  const char* open = strrchr(begin, '<');
  const char* close = open != nullptr ? strchr(open, '>') : nullptr;
  if (close != nullptr && close > open + 1) {
    begin = open + 1;
    end = close;
  }
  out.SetAs("\"");
  for (const char* p = begin; p < end; ++p) {
    // Inner double quotes are dropped rather than escaped: a search of a"b becomes the phrase
    // "ab".
    if (*p != '"') out.Append(p, 1);
  }
  out += "\"";
}

const char* TextOf(koSQLite& db, sqlite3_stmt** row, const char* column) {
  const char* value = db.GetText(row, column);
  // A NULL column reads as "", so callers may index [0] and pass the text to formats without a
  // check.
  return value != nullptr ? value : "";
}

// The contact's object of the list from the list statement's current row.
void AppendContactJson(koSQLite& db, sqlite3_stmt** row, int64_t unseen, int first, koString& out) {
  // The first flag decides whether a comma separates this object from the previous one in the
  // array.
  out += first ? "{" : ",{";
  out.AppendFormat("\"contactid\":%d,", db.GetInt(row, "contactid"));
  out.AppendFormat("\"accountid\":%d,", db.GetInt(row, "accountid"));
  // A contact counts as having a photo whenever its photo_etag column is non-empty.
  out.AppendFormat("\"isphotoexist\":%d,", TextOf(db, row, "photoetag")[0] != 0 ? 1 : 0);
  out.AppendFormat("\"mark\":%d,", db.GetInt(row, "mark"));
  out.AppendFormat("\"type\":%d,", db.GetInt(row, "type"));
  out.AppendFormat("\"unseenCount\":%" PRId64 ",", unseen);
  ObjectBase::AppendJsonText(out, "\"contactname\":\"%s\",", TextOf(db, row, "name"));
  ObjectBase::AppendJsonText(out, "\"contacttaglist\":\"%s\",", TextOf(db, row, "taglist"));
  ObjectBase::AppendJsonText(out, "\"contactemaillist\":\"%s\",", TextOf(db, row, "emaillist"));
  // This last field has no trailing comma, so the object closes cleanly.
  ObjectBase::AppendJsonText(out, "\"contactphonelist\":\"%s\"", TextOf(db, row, "phonelist"));
  out += "}";
}

// Address ids go into statement text: only digits and commas pass.
bool IsIdList(const koString& ids) {
  // An empty string passes the check. Callers skip the statements that use ids when the sent and
  // received totals are zero.
  for (const char* p = ids.GetString(); *p != 0; ++p) {
    // For example "3,17" passes, while "3) OR 1" fails at the ')'.
    if (!isdigit(static_cast<unsigned char>(*p)) && *p != ',') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Contact list

int ShowAll::ContactLoad(const koString& /*action*/) { return LoadResult(&ShowAll::LoadContactList); }

// Each matching group id is appended, the first after a space and the rest after commas, for
// example " 4,9". It returns 1 once the rows run out and 0 if a step fails.
int ShowAll::GetActiveGroupId(koSQLite& db, const Preferences& preferences, koString& ids) {
  ids.Clear();
  koString sql(kGroupIds);
  // The bound parameters follow this order, name and then account, so the clause must come after
  // the name's placeholder.
  if (preferences.context_type != 0) sql += kGroupIdsOfAccount;
  koStatement statement(&db, sql.GetString());
  statement.Text(preferences.active_group);
  if (preferences.context_type != 0) statement.Int(preferences.context_type);
  // Step returning true with no row means the statement is done. That exit is the only one that
  // reports success.
  while (statement.Step()) {
    if (!statement.HasRow()) return 1;
    ids.AppendFormat("%c%d", ids.GetLength() == 0 ? ' ' : ',', db.GetInt(statement.Handle(), 0));
  }
  return 0;
}

// Every group name is followed by a comma, and the two fixed names close the list. For example,
// groups "Friends" give "Friends","All Contacts","Everyone".
int ShowAll::GetConcatGroups(koSQLite& db, koString& groups, int accountId) {
  groups.Clear();
  koStatement statement(&db, accountId != 0 ? kGroupNamesOfAccount : kGroupNames);
  if (accountId != 0) statement.Int(accountId);
  while (statement.Step()) {
    if (!statement.HasRow()) {
      groups.AppendFormat("\"%s\",\"%s\"", kAllContacts, kEveryone);
      return 1;
    }
    AppendJsonText(groups, "\"%s\",", TextOf(db, statement.Handle(), "groupname"));
  }
  return 0;
}

int ShowAll::GetContactUnseenCount(koSQLite& db, sqlite3_stmt** statement, int contactId, int64_t* count) {
  *count = 0;
  // The caller's statement starts out null and is prepared only on the first call. Later calls
  // reuse it.
  if (*statement == nullptr && !db.Prepare(statement, kContactUnseen)) return 0;
  if (!db.SetInt(statement, 1, contactId) || !db.Step(statement)) {
    KO_LOG(-1, kContactUnseen);
    // On failure the statement is finalized, so a later call would prepare it afresh.
    db.Finalize(statement);
    return 0;
  }
  // SQLITE_ROW tells a row from a finished statement. With no row, the count stays 0.
  if (db.GetErrCode() == SQLITE_ROW) *count = db.GetInt64(statement, "unseen_count");
  // The reset lets the next contact rebind parameter 1 on the same prepared statement.
  db.Reset(statement);
  return 1;
}

// Each filter is built twice. The " AND ..." forms extend statements that already have a WHERE or
// ON, and the WHERE form serves kCount.
int ShowAll::GetContactLoadQueries(koSQLite& db, Preferences& preferences, int hasSearch,
                                   int forceDetails, const koString& limit, koString& list,
                                   koString& count, int excluding) {
  koString groupJoin;
  koString unseenJoin;
  koString andClauses;
  koString whereClauses;
  // The first filter that enters whereClauses takes WHERE, and every later one takes AND.
  auto joiner = [&]() { return whereClauses.GetLength() == 0 ? "WHERE" : "AND"; };
  // The match clause comes first among the andClauses, so its ? is parameter 1 wherever the
  // andClauses are used.
  if (hasSearch && !excluding)
    andClauses.SetAs(forceDetails == 1 ? " AND [fts_contact].[email] match ?" : " AND [fts_contact] match ?");
  const koString& group = preferences.active_group;
  // A forced details search ignores the group and type filters and matches on addresses only.
  if (forceDetails != 1 && strcmp(group.GetString(), kAllContacts) == 0) {
    andClauses += " AND [contact].[type] = 1";
    whereClauses.SetAs(" WHERE [contact].[type] = 1");
  } else if (forceDetails != 1 && strcmp(group.GetString(), kEveryone) != 0) {
    koString ids;
    if (!GetActiveGroupId(db, preferences, ids)) {
      KO_LOG(-1, "GetActiveGroupId");
      return 0;
    }
    // An empty id list means no group of that name exists for this scope.
    if (ids.GetLength() > 0) {
      koString members;
      members.Format(kGroupMembers, ids.GetString());
      groupJoin.Format(kGroupJoin, members.GetString());
      andClauses += " AND [contact].[id] = [groupcontactids].[contact_id] ";
      whereClauses.SetAs(" WHERE [contact].[id] = [groupcontactids].[contact_id]");
    } else {
      // The group is gone: the list shows everyone, and later lists start
      // from the service's own group. Only that field of the cached record
      // changes, whatever else changed since this request copied it.
      preferences.active_group.SetAs(kMyContacts);
      // The stored preferences are re-read, so only active_group overwrites what they hold now.
      Preferences current;
      gConfigMgr->GetPreferences(current);
      current.active_group.SetAs(kMyContacts);
      gConfigMgr->SetPreferences(current);
    }
  }
  if (preferences.context_type != 0) {
    andClauses.AppendFormat(" AND [contact].[account_id] = %d", preferences.context_type);
    whereClauses.AppendFormat(" %s [contact].[account_id] = %d", joiner(), preferences.context_type);
  }
  const koString& type = preferences.active_contacttype;
  if (forceDetails != 1 && strcmp(type.GetString(), kStarred) == 0) {
    andClauses += " AND [contact].[mark] = 1";
    whereClauses.AppendFormat(" %s [contact].[mark] = 1", joiner());
  } else if (forceDetails != 1 && strcmp(type.GetString(), kUnread) == 0) {
    unseenJoin.Format(kUnseenJoin, kUnseenContacts);
    andClauses += " AND [contact].[id] = unseendetails.contact_id";
    whereClauses.AppendFormat(" %s [contact].[id] = unseendetails.contact_id", joiner());
  }
  // A left-out search enters both forms. The count then binds the same single parameter as the
  // list.
  if (hasSearch && excluding) {
    andClauses.AppendFormat(" AND%s", kExcluded);
    whereClauses.AppendFormat(" %s%s", joiner(), kExcluded);
  }
  const char* g = groupJoin.GetString();
  const char* u = unseenJoin.GetString();
  // The sent-to view applies the limit after its own ORDER BY, at the end of the list.
  if (preferences.show_sender_emails == 1) {
    list.Format(kSentToList, g, u, andClauses.GetString(), kSentTo);
    count.Format(hasSearch ? kSentToCountSearch : kSentToCount, g, u, kSentTo);
    count += andClauses;
  } else if (hasSearch && !excluding) {
    list.Format(kList, g, u, andClauses.GetString());
    count.Format(kCountSearch, g, u);
    count += andClauses;
  } else {
    // The limit goes inside the page subquery, so it is not appended again. That is why this
    // branch returns here.
    list.Format(kListPage, g, u, andClauses.GetString(), limit.GetString());
    count.Format(kCount, g, u);
    count += whereClauses;
    return 1;
  }
  list += " ";
  list += limit;
  return 1;
}

int ShowAll::LoadContactList(koString& data, int64_t* totalRows) {
  // hasSearch follows the raw parameter, before any leading '-' is removed.
  const koString& search = *connection_->GetParameter("search");
  const int hasSearch = search.GetLength() > 0 ? 1 : 0;
  const int64_t page = RequestNumber(*connection_->GetParameter("pageNo"));
  const int forceList = connection_->GetParameter("forceList")->ToInt();
  const int forceDetails = connection_->GetParameter("forceDetails")->ToInt();
  CountRequestAndCheckUpgrade(*connection_->GetParameter("browser"));
  Preferences preferences;
  gConfigMgr->GetPreferences(preferences);
  const int64_t perPage = preferences.contacts_perpage;
  // The offset is the count of rows skipped: page 3 at 20 per page skips 40.
  const int64_t offset = (page - 1) * perPage;

  SetContentKind(kContentPlain);
  koSQLite db(gLog);
  if (!OpenSummary(db)) return 0;
  koString listSql;
  koString countSql;
  koString limit;
  limit.Format("LIMIT %" PRId64 ", %" PRId64, offset, perPage);
  koString match;
  // As in the file list, a leading '-' lists the contacts that do not match
  // what follows it.
  int excluding = 0;
  // Details force the whole search into one phrase, and a leading '-' there is not read as
  // exclusion.
  if (forceDetails == 1) {
    AsPhrase(search, match);
  } else {
    match.SetAs(search);
    // For example "-smith" sets excluding and binds "smith" as the match.
    excluding = match.GetString()[0] == '-' ? 1 : 0;
    match.TrimLeftChar('-');
  }
  if (!GetContactLoadQueries(db, preferences, hasSearch, forceDetails, limit, listSql, countSql,
                             excluding)) {
    KO_LOG(-1, "GetContactLoadQueries");
    return 0;
  }

  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* unseen = nullptr;
  // Parameter 1 is bound only when there is a search. The first step loads the first row or
  // finishes the statement.
  int ok = db.Prepare(&rows, listSql) && (!hasSearch || db.SetText(&rows, 1, match)) && db.Step(&rows);
  if (!ok) {
    KO_LOG(-1, listSql.GetString());
    db.Finalize(&rows);
    return 0;
  }
  // buffer3_ outlives the call, hence the Clear. If the list turns into details,
  // BuildContactDetails reuses it for the fields.
  koString& contacts = buffer3_;
  contacts.Clear();
  int listed = 0;
  int lastId = 0;
  while (db.GetErrCode() == SQLITE_ROW) {
    // lastId ends as the last listed contact's id. That is the contact shown when the list becomes
    // details.
    lastId = db.GetInt(&rows, "contactid");
    int64_t unread = 0;
    if (!GetContactUnseenCount(db, &unseen, lastId, &unread)) {
      KO_LOG(-1, "GetContactUnseenCount");
      ok = 0;
      break;
    }
    AppendContactJson(db, &rows, unread, listed == 0, contacts);
    ++listed;
    if (!db.Step(&rows)) {
      KO_LOG(-1, listSql.GetString());
      ok = 0;
      break;
    }
  }
  // Both statements are finalized on success and on failure alike. The unseen statement may never
  // have been prepared.
  db.Finalize(&unseen);
  db.Finalize(&rows);
  if (!ok) return 0;

  int64_t total = 0;
  {
    koStatement statement(&db, countSql.GetString());
    // The count statement has at most one parameter, the same match the list bound.
    if (hasSearch) statement.Text(match);
    if (!statement.Step() || !statement.HasRow()) return 0;
    total = db.GetInt64(statement.Handle(), "cnt");
  }
  *totalRows = total;
  // The one match is on this page only when the page is the first.
  if (total == 1 && forceList == 0 && listed == 1) return BuildContactDetails(data, lastId);

  // The shown range ends at the total. For page 3, 20 per page and 45 contacts, it runs from 41 to
  // 45, not 60.
  int64_t rowEnd = offset + perPage;
  if (total < rowEnd) rowEnd = total;
  koString groups;
  // GetConcatGroups already closes the group list with the two fixed names.
  if (!GetConcatGroups(db, groups, preferences.context_type)) {
    KO_LOG(-1, "GetConcatGroups");
    return 0;
  }
  data += "{\"type\":\"ContactLoad\"";
  data.AppendFormat(", \"contactCount\":%d", listed);
  data.AppendFormat(", \"forceList\":%d", forceList);
  data.AppendFormat(", \"forceDetails\":%d", forceDetails);
  data.AppendFormat(", \"curRowBegin\":%" PRId64, offset + 1);
  data.AppendFormat(", \"curRowEnd\":%" PRId64, rowEnd);
  data.AppendFormat(", \"curPageNo\":%" PRId64, page);
  data.AppendFormat(", \"contactsPerPage\":%" PRId64, perPage);
  AppendJsonText(data, ", \"curSearch\":\"%s\"", searchShown_.GetString());
  data += ", \"contacts\":[";
  data += contacts;
  data += "], \"groups\":[";
  data += groups;
  data += "]";
  AppendJsonText(data, ", \"activeGroup\":\"%s\"", preferences.active_group.GetString());
  AppendJsonText(data, ", \"activeContactType\":\"%s\"", preferences.active_contacttype.GetString());
  AppendJsonText(data, ", \"version\":\"%s\"", kAppVersion);
  data += "}";
  return 1;
}

// ---------------------------------------------------------------------------
// Contact details

int ShowAll::ContactDetails(const koString& /*action*/) { return LoadResult(&ShowAll::LoadContactDetails); }

// A listed id of 0 makes BuildContactDetails read the contact and the mail paging from the
// request.
int ShowAll::LoadContactDetails(koString& data, int64_t* /*totalRows*/) { return BuildContactDetails(data, 0); }

// begin is the number of threads skipped, and end is the exclusive bound. Page 2 at 10 per page
// gives 10 and 20.
void ShowAll::GetMailPaging(int64_t* begin, int64_t* end, int64_t* pageNo, int64_t* perPage) {
  *perPage = RequestNumber(*connection_->GetParameter("mailsPerPage"));
  *pageNo = RequestNumber(*connection_->GetParameter("mailPageNo"));
  *begin = (*pageNo - 1) * *perPage;
  *end = *begin + *perPage;
}

// group_concat returns NULL when there are no links, which reads here as an empty list. The list
// is checked before it enters any statement text.
int ShowAll::GetContactEmailidsConcat(koSQLite& db, int contactId, koString& ids) {
  ids.Clear();
  koStatement statement(&db, kAddressIds);
  statement.Int(contactId);
  if (!statement.Step()) return 0;
  if (statement.HasRow()) ids.SetAs(TextOf(db, statement.Handle(), "emailids"));
  if (IsIdList(ids)) return 1;
  KO_LOG(-1, "GetContactEmailidsConcat: not a list of ids");
  ids.Clear();
  return 0;
}

// Both totals stay 0 unless the statement yields a row.
int ShowAll::GetContactSendAndRecvCount(koSQLite& db, const koString& ids, int64_t* sent, int64_t* recv) {
  *sent = 0;
  *recv = 0;
  koString sql;
  sql.Format(kTotals, ids.GetString());
  koStatement statement(&db, sql.GetString());
  if (!statement.Step()) return 0;
  if (statement.HasRow()) {
    *sent = db.GetInt64(statement.Handle(), "sentcount");
    *recv = db.GetInt64(statement.Handle(), "recvcount");
  }
  return 1;
}

// Totals are read only for a non-empty id list. A missing contact returns 1 with json left empty,
// and accountId is then left unset.
int ShowAll::GetContactDetailsJson(koSQLite& db, int contactId, const koString& ids, koString& json, int* accountId,
                                   int64_t* totalSent, int64_t* totalRecv) {
  json.Clear();
  *totalSent = 0;
  *totalRecv = 0;
  if (ids.GetLength() > 0 && !GetContactSendAndRecvCount(db, ids, totalSent, totalRecv)) {
    KO_LOG(-1, "GetContactSendAndRecvCount");
    return 0;
  }
  koStatement statement(&db, kContactFields);
  statement.Int(contactId);
  if (!statement.Step()) return 0;
  if (!statement.HasRow()) return 1;
  sqlite3_stmt** row = statement.Handle();
  *accountId = db.GetInt(row, "accountid");
  json.AppendFormat("\"contactid\":%d,", db.GetInt(row, "contactid"));
  AppendJsonText(json, "\"contactname\":\"%s\",", TextOf(db, row, "name"));
  json.AppendFormat("\"mark\":%d,", db.GetInt(row, "mark"));
  json.AppendFormat("\"type\":%d,", db.GetInt(row, "type"));
  json.AppendFormat("\"accountid\":%d,", *accountId);
  AppendJsonText(json, "\"emailaddress\":\"%s\",", TextOf(db, row, "emaillist"));
  AppendJsonText(json, "\"phonelist\":\"%s\",", TextOf(db, row, "phonelist"));
  AppendJsonText(json, "\"tags\":\"%s\",", TextOf(db, row, "taglist"));
  AppendJsonText(json, "\"notes\":\"%s\",", TextOf(db, row, "notes"));
  json.AppendFormat("\"isphotoexist\":%d,", TextOf(db, row, "etag")[0] != 0 ? 1 : 0);
  json.AppendFormat("\"totalsent\":%" PRId64 ",", *totalSent);
  json.AppendFormat("\"totalrecv\":%" PRId64, *totalRecv);
  return 1;
}

// A missing row leaves the value at 0. Only a failed step returns 0.
int ShowAll::ReadNumber(koSQLite& db, const koString& sql, const char* column, int64_t* value) {
  *value = 0;
  koStatement statement(&db, sql.GetString());
  if (!statement.Step()) return 0;
  if (statement.HasRow()) *value = db.GetInt64(statement.Handle(), column);
  return 1;
}

int ShowAll::GetEmailsUnseenCount(koSQLite& db, const koString& ids, int64_t* count) {
  koString sql;
  sql.Format(kAddressesUnseen, ids.GetString());
  return ReadNumber(db, sql, "unseen_count", count);
}

// threadCount stays -1 when the page has no row. Otherwise every row carries the count taken
// before LIMIT.
int ShowAll::GetLastUnRepliedMailDetails(koSQLite& db, koString& json, const koString& ids, int accountId,
                                         int64_t begin, int64_t perPage, int64_t* threadCount) {
  json.Clear();
  *threadCount = -1;
  koString sql;
  // The arguments follow the statement's placeholders: ids, account, offset, size, and the account
  // again for the outer join.
  sql.Format(kThreads, ids.GetString(), accountId, begin, perPage, accountId);
  koStatement statement(&db, sql.GetString());
  sqlite3_stmt** row = statement.Handle();
  for (int first = 1; statement.Step(); first = 0) {
    if (!statement.HasRow()) return 1;
    const char* subject = TextOf(db, row, "subject");
    const char* visible = subject;
    while (isspace(static_cast<unsigned char>(*visible))) ++visible;
    *threadCount = db.GetInt64(row, "threadcount");
    // first is 1 only on the first pass, so objects after it get a leading comma.
    json += first ? "{" : ",{";
    AppendJsonText(json, "\"MessageId\":\"%s\"", TextOf(db, row, "messageid"));
    json.AppendFormat(",\"ModuleId\":%d", db.GetInt(row, "moduleid"));
    json.AppendFormat(",\"IsUnseen\":%d", db.GetInt(row, "unseen"));
    // recvtime is sent multiplied by 1000.
    json.AppendFormat(",\"Time\":%" PRId64, db.GetInt64(row, "recvtime") * 1000);
    // Only a subject made entirely of whitespace becomes "(no subject)". Any other subject is sent
    // with its leading spaces kept.
    AppendJsonText(json, ",\"Subject\":\"%s\"", *visible != 0 ? subject : "(no subject)");
    json += "}";
  }
  return 0;
}

// The fallback count is used when the requested page lies past the last conversation.
int ShowAll::GetThreadCount(koSQLite& db, const koString& ids, int accountId, int64_t* count) {
  koString sql;
  sql.Format(kThreadCount, ids.GetString(), accountId);
  return ReadNumber(db, sql, "count", count);
}

// A non-zero listedId comes from a one-row contact list. It shows that contact's first page of
// mail, with begin 0 and pageNo 1.
int ShowAll::BuildContactDetails(koString& data, int listedId) {
  int contactId = listedId;
  int64_t begin = 0;
  int64_t end = 0;
  int64_t pageNo = 1;
  int64_t perPage = 0;
  if (listedId == 0) {
    contactId = ReadIdParameter(connection_, "contactid");
    GetMailPaging(&begin, &end, &pageNo, &perPage);
  } else {
    // The list path still honours the request's mail page size, but not its page number.
    perPage = RequestNumber(*connection_->GetParameter("mailsPerPage"));
    end = perPage;
  }
  SetContentKind(kContentPlain);
  koSQLite db(gLog);
  if (!OpenSummary(db)) return 0;
  // A list that became these details counted its request already.
  if (listedId == 0) CountRequestAndCheckUpgrade(*connection_->GetParameter("browser"));
  Preferences preferences;
  gConfigMgr->GetPreferences(preferences);

  koString groups;
  if (!GetConcatGroups(db, groups, preferences.context_type)) {
    KO_LOG(-1, "GetConcatGroups");
    return 0;
  }
  koString ids;
  // The id list fetched here feeds every statement below that counts mail by address.
  if (!GetContactEmailidsConcat(db, contactId, ids)) {
    KO_LOG(-1, "GetContactEmailidsConcat");
    return 0;
  }
  koString& fields = buffer3_;
  int accountId = 0;
  int64_t sent = 0;
  int64_t received = 0;
  // Success with an empty fields string is the contact that does not exist, handled next.
  if (!GetContactDetailsJson(db, contactId, ids, fields, &accountId, &sent, &received)) return 0;
  // Without its fields the object would be no JSON: nothing is answered.
  if (fields.GetLength() == 0) {
    KO_LOG(-1, "ContactDetails: no such contact");
    return 0;
  }
  int64_t unseen = 0;
  int64_t totalMails = 0;
  koString trend;
  koString& threads = buffer4_;
  threads.Clear();
  // With no mail sent or received, including an empty id list, no mail statement runs. totalMails
  // then stays 0 and the threads list stays empty.
  if (sent != 0 || received != 0) {
    if (!GetEmailsUnseenCount(db, ids, &unseen)) {
      KO_LOG(-1, "GetContactUnseenCount");
      return 0;
    }
    if (!GetTrendInfo(db, ids, trend)) {
      KO_LOG(-1, "GetTrendInfo");
      return 0;
    }
    // A page past the end has no row to tell the count.
    if (!GetLastUnRepliedMailDetails(db, threads, ids, accountId, begin, perPage, &totalMails) ||
        (totalMails < 0 && !GetThreadCount(db, ids, accountId, &totalMails))) {
      KO_LOG(-1, "GetLastUnRepliedMailDetails");
      return 0;
    }
  }
  // The shown mail range ends at the total: end 20 with 13 conversations gives 13.
  const int64_t mailEnd = end < totalMails ? end : totalMails;

  data += "{\"type\":\"ContactDetails\"";
  data += ", \"contactCount\":1";
  data += ", \"contactDetails\":{";
  data += fields;
  data.AppendFormat(", \"unseenCount\":%" PRId64, unseen);
  data += ", \"trendDetails\":{";
  data += trend;
  data += "}, \"threadDetails\":[";
  data += threads;
  data += "]}, \"groups\":[";
  data += groups;
  data += "]";
  AppendJsonText(data, ", \"activeGroup\":\"%s\"", preferences.active_group.GetString());
  AppendJsonText(data, ", \"activeContactType\":\"%s\"", preferences.active_contacttype.GetString());
  // Shown from 1, not from 0: a begin of 10 shows as 11.
  data.AppendFormat(", \"curMailBegin\":%" PRId64, begin + 1);
  data.AppendFormat(", \"curMailEnd\":%" PRId64, mailEnd);
  data.AppendFormat(", \"curMailPageNo\":%" PRId64, pageNo);
  data.AppendFormat(", \"totalMails\":%" PRId64, totalMails);
  AppendJsonText(data, ", \"version\":\"%s\"", kAppVersion);
  data += "}";
  return 1;
}
