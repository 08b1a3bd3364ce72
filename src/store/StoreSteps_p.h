#pragma once

#include <iterator>

namespace gw {

// The store's layout, built step by step. Step i takes a file from store version i to i + 1:
// step 0 makes an empty file a store of version 1, and each later step is one upgrade. A new
// file runs every step, an older one only those it lacks, all at open in one transaction, so
// new and upgraded files end up alike. The store version is the number of steps.
//
// To change the layout, append one step here and nothing else. A step is SQL text that may
// hold several statements. It runs with foreign keys off (so a table may be rebuilt the way
// SQLite's documentation describes) and the whole upgrade is checked with
// PRAGMA foreign_key_check before it is committed. Never edit a step once it has shipped:
// files made with it exist.
inline constexpr const char* kStoreSteps[] = {
    // 0 -> 1: accounts, buddies and events. A buddy or event whose account link is NULL has
    // left its account and stays in the file. The event index gives the log in date order
    // (ties by id) and range reads by key.
    "CREATE TABLE account (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE);"
    "CREATE TABLE buddy (id INTEGER PRIMARY KEY, account_id INTEGER REFERENCES account (id), "
    "position INTEGER, jabber_id TEXT, nickname TEXT, notify INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE event (id INTEGER PRIMARY KEY, account_id INTEGER REFERENCES account (id), "
    "buddy_id INTEGER REFERENCES buddy (id), kind TEXT, date INTEGER NOT NULL, buddy_name TEXT);"
    "CREATE INDEX event_log ON event (account_id, date, id);",
    // 1 -> 2: whether the buddy has ever been in the account's roster (a message sender from
    // outside it has not). Buddies of older files are taken to have been, as they were all
    // shown before.
    "ALTER TABLE buddy ADD COLUMN in_roster INTEGER NOT NULL DEFAULT 0;"
    "UPDATE buddy SET in_roster = 1;",
    // 2 -> 3: the presence timeline. Each sign-on and sign-off of an account's session, since
    // presences seen before a sign-off no longer hold after it; and the buddies' comings and
    // goings by buddy and date, so a buddy's state at any time is one seek.
    "CREATE TABLE session_mark (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES "
    "account (id), date INTEGER NOT NULL, signed_on INTEGER NOT NULL);"
    "CREATE INDEX session_mark_date ON session_mark (account_id, date);"
    "CREATE INDEX event_presence ON event (buddy_id, date) WHERE kind IN ('Online', 'Offline');",
    // 3 -> 4: each account's number of events, kept by triggers in the transaction that adds or
    // removes one, so the Event Log knows its length without counting a million rows.
    "CREATE TABLE event_tally (account_id INTEGER PRIMARY KEY, "
    "events INTEGER NOT NULL);"
    "CREATE TRIGGER event_tally_added AFTER INSERT ON event WHEN new.account_id IS NOT NULL BEGIN "
    "INSERT INTO event_tally (account_id, events) VALUES (new.account_id, 1) "
    "ON CONFLICT (account_id) DO UPDATE SET events = events + 1;"
    "END;"
    "CREATE TRIGGER event_tally_removed AFTER DELETE ON event WHEN old.account_id IS NOT NULL BEGIN "
    "UPDATE event_tally SET events = events - 1 WHERE account_id = old.account_id;"
    "END;"
    "CREATE TRIGGER event_tally_moved AFTER UPDATE OF account_id ON event "
    "WHEN old.account_id IS NOT new.account_id BEGIN "
    "UPDATE event_tally SET events = events - 1 WHERE account_id = old.account_id;"
    "INSERT INTO event_tally (account_id, events) SELECT new.account_id, 1 WHERE new.account_id IS NOT NULL "
    "ON CONFLICT (account_id) DO UPDATE SET events = events + 1;"
    "END;"
    "INSERT INTO event_tally (account_id, events) SELECT account_id, count(*) FROM event "
    "WHERE account_id IS NOT NULL GROUP BY account_id;",
    // 4 -> 5: a search summary of each full block of 1,024 event ids (EventDigest), which lets a
    // search skip the blocks that cannot hold what it looks for. Whatever adds, changes or
    // removes an event drops its block's summary in the same transaction, so no summary outlives
    // the rows it was made from (erased events leave nothing behind in it); the store writes the
    // missing ones again while idle, and a block without one is simply read. Additions and
    // changes by trigger; a removal drops the summaries of its blocks once each
    // (Account::removeEventLog), as a trigger per deleted row would slow a large removal by a
    // quarter.
    "CREATE TABLE event_digest (block INTEGER PRIMARY KEY, bits BLOB NOT NULL);"
    "CREATE TRIGGER event_digest_added AFTER INSERT ON event BEGIN "
    "DELETE FROM event_digest WHERE block = new.id >> 10;"
    "END;"
    "CREATE TRIGGER event_digest_changed AFTER UPDATE OF id, buddy_id, kind, buddy_name ON event BEGIN "
    "DELETE FROM event_digest WHERE block IN (old.id >> 10, new.id >> 10);"
    "END;",
    // 5 -> 6: removals of many events, written down in the transaction that starts them and
    // done a slice at a time; a run that ends before the last slice leaves the rest to the
    // next open, so no event the user removed stays in the file.
    "CREATE TABLE event_removal (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES "
    "account (id), keys BLOB NOT NULL);",
    // 6 -> 7: buddies found online at sign-in ("Online at sign-in") are presences too; the
    // presence index is made again with them in its condition.
    "DROP INDEX event_presence;"
    "CREATE INDEX event_presence ON event (buddy_id, date) WHERE kind IN ('Online', 'Offline', "
    "'Online at sign-in');",
    // 7 -> 8: the names of the messages each account has logged (archive and origin ids, or the
    // message id with its sender and a digest of its text), so that a message that arrives again
    // another way (a carbon, offline storage, the archive) is not logged twice. With the date the
    // message was logged at. Kept when the event is removed: a message the user removed does
    // not come back. Files from before have none: their messages are not matched.
    "CREATE TABLE message_key (account_id INTEGER NOT NULL REFERENCES account (id), "
    "key TEXT NOT NULL, date INTEGER NOT NULL, PRIMARY KEY (account_id, key)) WITHOUT ROWID;",
};

inline constexpr int kStoreVersion = int(std::size(kStoreSteps));

} // namespace gw
