/*
 * Carries out the user's portfolio edits (watch list, groups, notes, holdings, trades, plans,
 * screenshot import) and answers the read-only questions screens ask about them. An edit reads the
 * state in published_, which is not changed in place, builds the next state with copyWith, usually
 * beside a matching raw payload, and passes it with a description of the operation to _commitEdit.
 * The payload and the typed fields say the same thing twice, so an edit that changes one must
 * change the other. A co_await can let another edit or another user in, so code after one reads
 * published_ and checks the user again. Detail caching takes a shorter path through
 * persistLocalState, without a cloud operation.
 */
#include "app/state/varnelo_controller.h"

#include "app/services/business_sync_payload_service.h"
#include "app/services/controller_ports.h"
#include "app/services/fund_detail_cache_service.h"
#include "app/services/fund_display_builder.h"
#include "app/services/fund_scope_mutation_service.h"
#include "app/services/fund_search_service.h"
#include "app/services/holding_lifecycle_service.h"
#include "app/services/ocr_holding_parser.h"
#include "app/services/ocr_import_service.h"
#include "app/services/portfolio_trade_service.h"
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/text/unicode_text.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "shared/china_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace varnelo {
namespace {

// Returns an owned string, so a caller can assign the result back to the variable it passed in, as
// code = _portfolioTrimmed(code) does.
std::string _portfolioTrimmed(std::string_view text) {
    return std::string(trimText(text));
}

// Microseconds of the China wall time read as if it were UTC: the clock the trade ids and
// timestamps of every device follow.
std::int64_t _chinaWallMicros(const Clock& clock) {
    const ChinaWallTime now = chinaNow(clock);
    using namespace std::chrono;
    // The date and the time of day are added up without taking off the China offset. A wall time
    // of 1970-01-01 08:00 gives 28800000000, although the Unix time at that instant is 0, so these
    // values must not be mixed with plain epoch microseconds.
    const auto wall = sys_days(now.date()).time_since_epoch() + hours(now.hour()) + minutes(now.minute()) +
                      seconds(now.second()) + microseconds(now.microsecond());
    return duration_cast<microseconds>(wall).count();
}

// Copies the groups, normalises each group's codes, drops those that come out empty and lets
// editCodes decide the final set. The callback runs for every group, so it must return the codes
// unchanged for a group it does not mean to edit. Other fields of a group pass through as they
// are, and the input list stays untouched.
JsonList _sanitizedGroupsWithCodes(const JsonList& groups, const auto& editCodes) {
    JsonList out;
    out.reserve(groups.size());
    for (const Json& group : groups) {
        Json copy = group;
        CodeSet codes;
        for (const Json& member : jsonField(group, "codes")) {
            if (std::string code = normalizeCode(member); !code.empty()) {
                codes.insert(std::move(code));
            }
        }
        // The right side runs first, so editCodes still sees the group with its old codes field
        // and can pick it out by its id.
        copy["codes"] = codesJson(editCodes(copy, std::move(codes)));
        out.push_back(std::move(copy));
    }
    return out;
}

// Writes an array and leaves out the map's keys, so a reader has to take the code from the fund
// objects themselves.
Json _fundsJson(const FundMap& funds) {
    Json out = Json::array();
    for (const auto& [code, fund] : funds) {
        out.push_back(fund.toJson());
    }
    return out;
}

// Keeps the fund code as the object key and puts that fund's records under it, in contrast to the
// flat array _fundsJson makes.
Json _clearedHoldingsJson(const ClearedHoldingMap& cleared) {
    Json out = Json::object();
    for (const auto& [code, records] : cleared) {
        out[code] = Json(records);
    }
    return out;
}

// Keeps the order of the list, so the caller settles the order in the payload; saveDcaPlan sorts
// before it calls this.
Json _dcaPlansJson(const DcaPlanList& plans) {
    Json out = Json::array();
    for (const DcaPlan& plan : plans) {
        out.push_back(plan.toJson());
    }
    return out;
}

// Accepts 0 and any finite positive number and throws for the rest. The finite test is needed as
// well as the sign test: NaN < 0 is false, so NaN would pass the second test alone.
void _requireUsableNumber(double value, const char* name, const char* message) {
    if (!std::isfinite(value) || value < 0) {
        throw InvalidArgumentException(name, formatDouble(value), message);
    }
}

} // namespace

// ---- Shared steps.

QCoro::Task<bool> VarneloController::_commitEdit(std::shared_ptr<const VarneloDataState> state,
                                                 std::string entityType, std::string entityId,
                                                 std::string opType, std::optional<Json> patch,
                                                 std::optional<std::string> successMessage,
                                                 std::optional<std::string> failureMessage,
                                                 bool preferencePatch) {
    // Asks commit for a cloud sync and describes the operation for it. The parameters are taken by
    // value, so they live in the coroutine frame whatever the caller does with its own variables.
    // The result of commit is passed back; most callers drop it, while updateFundReminder returns
    // it to its own caller.
    auto committing = commit(std::move(state), {.syncRemote = true,
                                                .entityType = std::move(entityType),
                                                .entityId = std::move(entityId),
                                                .opType = std::move(opType),
                                                .operationPatch = std::move(patch),
                                                .preferencePatchSync = preferencePatch,
                                                .remoteSuccessMessage = std::move(successMessage),
                                                .remoteFailureMessage = std::move(failureMessage)});
    co_return co_await std::move(committing);
}

// Prefers the published record over the caller's copy and falls back to the copy when nothing is
// published or the fund is unknown. It returns by value, so the result stays valid when published_
// is replaced.
FundSummary VarneloController::_currentFund(const FundSummary& given) const {
    if (published_) {
        if (const FundSummary* stored = published_->fundsByCode->find(given.code())) {
            return *stored;
        }
    }
    return given;
}

// ---- Watch list and groups.

QCoro::Task<> VarneloController::addFundsToScope(std::vector<FundSummary> funds, std::string targetGroupId) {
    if (funds.empty()) {
        co_return;
    }
    // Each fund is marked before the sign-in check and before the test for a published state, so
    // the marks are set even when the edit goes no further.
    for (const FundSummary& fund : funds) {
        markFundTouched(Json(std::string(fund.code())));
    }
    ensureSignedInForWrite();
    if (!published_) {
        co_return;
    }
    // The service works out the new state together with the entity, the operation and the
    // messages. They belong to one result and are moved on as a set, so the cloud operation
    // describes the same change as the state.
    FundScopeMutationResult result = FundScopeMutationService().addFunds(*published_, funds, targetGroupId);
    auto committing =
        _commitEdit(std::move(result.state), std::move(result.entityType), std::move(result.entityId),
                    std::move(result.opType), std::move(result.operationPatch),
                    std::move(result.successMessage), std::move(result.failureMessage));
    co_await std::move(committing);
}

// Works in two commits: the first puts the fund on the watch list and asks for a cloud sync, the
// second stores fresh figures. A fund that is already in the pool skips both, and the stored
// record is returned at once. The result is empty when no state is published or the code has no
// record.
QCoro::Task<std::optional<FundSummary>> VarneloController::addFundToAllAndRefresh(FundSummary fund) {
    const std::string code = _portfolioTrimmed(fund.code());
    if (!published_) {
        co_return std::nullopt;
    }
    if (!code.empty() && !fundScopes_.containsFund(*published_, code)) {
        markFundTouched(Json(std::string(code)));
        ensureSignedInForWrite();
        const std::optional<std::string> user = _activeUserId();
        // The loaded data must belong to the active user before it is edited. The test of user
        // comes first because two empty optionals compare equal, which would let a missing user
        // through.
        if (user && loadedUserId_ == user && published_) {
            const std::string userId = *user;
            // This reference serves only up to the copyWith below. The commit may publish another
            // state, so the code after it goes back to published_.
            const VarneloDataState& state = *published_;
            FundMap funds = *state.fundsByCode;
            const FundSummary* existing = funds.find(code);
            // A known fund is merged with the incoming summary, so that what is already stored
            // about it takes part in the result; an unknown one is stored as given.
            funds.insertOrAssign(code, existing ? existing->mergeLatest(fund) : fund);
            CodeSet watchCodes = *state.watchCodes;
            watchCodes.insert(code);
            // Sorting makes the order independent of when a code was added, and the payload and
            // the typed field both take this same sorted set.
            watchCodes = sortedCodes(watchCodes);
            Json payload = businessPayloadCopy(state);
            payload["watchCodes"] = codesJson(watchCodes);
            auto added = state.copyWith({.rawPayload = std::move(payload),
                                         .fundsByCode = std::move(funds),
                                         .watchCodes = watchCodes,
                                         .lastRefreshAt = clock_.now(),
                                         .lastSyncMessage = "已加入全部 " + fund.name()});
            auto committing = _commitEdit(std::move(added), "config", "snapshot", "patch", std::nullopt,
                                          "全部列表已同步到云端", "全部列表已保存本地，云端同步失败");
            co_await std::move(committing);

            // A fresh summary of the new fund; the list works without it.
            try {
                // The user is checked before the request and again after it, since a sign-out or a
                // change of account during the wait would otherwise put one user's fund into
                // another user's state.
                if (_userHolds(userId)) {
                    auto fetching = _untilDisposed(fundApi_.fetchFundRealtimeSummary(code, fund));
                    const FundSummary fetched = co_await std::move(fetching);
                    if (_userHolds(userId) && published_) {
                        // Holding the shared pointer keeps this state alive, and with it the
                        // cached pointer taken from its map, while the next state is built.
                        const auto current = published_;
                        const FundSummary* cached = current->fundsByCode->find(code);
                        FundMap refreshed = *current->fundsByCode;
                        // The merge starts from the record as it is now, not from the one before
                        // the request, so changes made during the wait are kept. If the fund has
                        // no record any more, the caller's summary is the base.
                        refreshed.insertOrAssign(code, FundDetailCacheService(clock_).mergeNetworkSnapshot(
                                                           cached ? *cached : fund, fetched));
                        auto updated = current->copyWith({.fundsByCode = std::move(refreshed),
                                                          .lastRefreshAt = clock_.now(),
                                                          .lastSyncMessage = "已更新 " + fetched.name()});
                        // No options are given here, unlike in the first commit: this step names
                        // no entity, operation or message.
                        auto saving = commit(std::move(updated));
                        co_await std::move(saving);
                    }
                }
            } catch (...) {
                // A failure of the request, the merge or the second commit ends here. The fund was
                // added by the first commit, so the method carries on and returns the record it
                // has.
                debugPrintFailure("新基金行情刷新失败", std::current_exception());
            }
        }
    }
    // The awaits above may have ended with no published state, so the earlier test no longer
    // counts.
    if (!published_) {
        co_return std::nullopt;
    }
    const FundSummary* stored = published_->fundsByCode->find(code);
    co_return stored ? std::optional<FundSummary>(*stored) : std::nullopt;
}

// Takes the code out of the watch list, every group and every tag in one edit. Holdings are left
// alone, and the fund's own record goes only when nothing needs it any more.
QCoro::Task<> VarneloController::removeFundFromAll(std::string code) {
    code = _portfolioTrimmed(code);
    markFundTouched(Json(std::string(code)));
    ensureSignedInForWrite();
    if (!published_ || code.empty()) {
        co_return;
    }
    const VarneloDataState& state = *published_;
    Json payload = businessPayloadCopy(state);
    CodeSet watchCodes = *state.watchCodes;
    watchCodes.erase(code);
    watchCodes = sortedCodes(watchCodes);
    JsonList groups =
        _sanitizedGroupsWithCodes(fundScopes_.groups(state), [&code](const Json&, CodeSet codes) {
            codes.erase(code);
            return codes;
        });
    JsonList tags;
    for (const Json& tag : *state.tags) {
        std::vector<std::string> codes = fundCodesFromTag(tag);
        std::erase(codes, code);
        // A tag whose last code was this one is dropped, and so is a tag that had no codes to
        // begin with.
        if (codes.empty()) {
            continue;
        }
        Json kept = tag;
        kept["codes"] = Json(codes);
        tags.push_back(std::move(kept));
    }
    payload["watchCodes"] = codesJson(watchCodes);
    payload["groups"] = Json(groups);
    // The tags are stored under two keys, and both must get the same list, or a reader of one
    // would still find the removed code.
    payload["tags"] = Json(tags);
    payload["fundTags"] = Json(tags);

    FundMap funds = *state.fundsByCode;
    // This test must come after the payload has its new watch list, groups and tags. Run on the
    // old payload, it would find the references just removed and keep the record. A holding on any
    // platform also keeps it, because the holding still needs the fund's data.
    if (!hasAnyPlatformHolding(*state.holdings, code) &&
        !businessFundCodesFromPayload(payload).contains(code)) {
        funds.erase(code);
    }
    auto edited = state.copyWith({.rawPayload = std::move(payload),
                                  .fundsByCode = std::move(funds),
                                  .watchCodes = watchCodes,
                                  .groups = std::move(groups),
                                  .tags = std::move(tags),
                                  .lastSyncMessage = "已从全部及相关分组移除"});
    auto committing =
        _commitEdit(std::move(edited), "fund", code, "delete", Json{{"code", code}, {"deleted", true}},
                    "全部列表变更已同步到云端", "全部列表已保存本地，云端同步失败");
    co_await std::move(committing);
}

// Edits the groups in the payload and then decodes the whole state from it, where most other edits
// here change single fields with copyWith. The watch list is not touched, so leaving a group does
// not put the fund on it or take it off.
QCoro::Task<> VarneloController::removeFundFromGroup(std::string code, std::string groupId) {
    code = _portfolioTrimmed(code);
    groupId = _portfolioTrimmed(groupId);
    markFundTouched(Json(std::string(code)));
    ensureSignedInForWrite();
    if (!published_ || code.empty() || groupId.empty()) {
        co_return;
    }
    const VarneloDataState& state = *published_;
    Json payload = businessPayloadCopy(state);
    JsonList groups =
        _sanitizedGroupsWithCodes(fundScopes_.groups(state), [&](const Json& group, CodeSet codes) {
            if (asString(jsonField(group, "id")) == groupId) {
                codes.erase(code);
            }
            return codes;
        });
    payload["groups"] = Json(groups);
    // Emptied whenever the groups are rewritten, as moveFundToGroup, createPortfolioGroup and
    // savePortfolioGroups also do.
    payload["groupHoldings"] = Json::object();
    const std::string message = "已从分组移除";
    const auto decoded = codec_.decode(
        payload,
        {.lastRefreshAt = state.lastRefreshAt, .lastSyncAt = state.lastSyncAt, .lastSyncMessage = message});
    // The decoded state is built from the payload and three options only. The sync flag and the
    // refresh window are not among them and must be copied over, or this edit would lose them.
    VarneloDataStateChanges carried{.isSyncingFromCloud = state.isSyncingFromCloud,
                                    .refreshWindow = state.refreshWindow};
    carried.lastSyncAt = state.lastSyncAt;
    carried.lastRefreshAt = state.lastRefreshAt;
    carried.lastSyncMessage = message;
    // The change set has its own flag for clearing the overlay message, so a missing message is
    // passed on as an explicit clear and not as an empty field.
    if (state.syncOverlayMessage) {
        carried.syncOverlayMessage = state.syncOverlayMessage;
    } else {
        carried.clearSyncOverlayMessage = true;
    }
    auto edited = decoded->copyWith(std::move(carried));
    // The patch names just the code to remove, not the group's remaining codes, so it says nothing
    // about other members of the group.
    auto committing =
        _commitEdit(std::move(edited), "group", groupId, "patch", Json{{"removeCodes", Json::array({code})}},
                    "分组基金删除已同步到云端", "分组基金已保存本地，云端同步失败");
    co_await std::move(committing);
}

// With a source group the fund moves; without one it is added to the target. Membership in any
// third group stays as it is. A target equal to the source ends the call early, as there is
// nothing to change.
QCoro::Task<> VarneloController::moveFundToGroup(std::string code, std::optional<std::string> sourceGroupId,
                                                 std::string targetGroupId) {
    code = _portfolioTrimmed(code);
    const std::string source = _portfolioTrimmed(sourceGroupId.value_or(""));
    const std::string target = _portfolioTrimmed(targetGroupId);
    markFundTouched(Json(std::string(code)));
    ensureSignedInForWrite();
    if (!published_ || code.empty() || target.empty() || target == source) {
        co_return;
    }
    const VarneloDataState& state = *published_;
    const JsonList current = fundScopes_.groups(state);
    // An unknown target is an error and not an empty edit: without this test the fund would leave
    // its source and the watch list and arrive nowhere. The throw comes before anything is built
    // or committed.
    if (std::none_of(current.begin(), current.end(),
                     [&target](const Json& group) { return asString(jsonField(group, "id")) == target; })) {
        throw InvalidArgumentException("targetGroupId", target, "目标分组不存在");
    }
    JsonList groups = _sanitizedGroupsWithCodes(current, [&](const Json& group, CodeSet codes) {
        const std::string id = asString(jsonField(group, "id"));
        // The test for an empty source matters when a group has no id: its empty text would equal
        // the empty source, and the code would be taken out of that group.
        if (!source.empty() && id == source) {
            codes.erase(code);
        }
        if (id == target) {
            codes.insert(code);
        }
        return codes;
    });
    // A fund placed in a group leaves the watch list in the same edit, for an add as well as for a
    // move.
    CodeSet watchCodes = *state.watchCodes;
    watchCodes.erase(code);
    watchCodes = sortedCodes(watchCodes);
    Json payload = businessPayloadCopy(state);
    payload["groups"] = Json(groups);
    payload["watchCodes"] = codesJson(watchCodes);
    payload["groupHoldings"] = Json::object();
    Json patch = Json::object();
    patch["code"] = code;
    patch["targetGroupId"] = target;
    if (!source.empty()) {
        patch["sourceGroupId"] = source;
    }
    // Source "a" and target "b" give "move" with a sourceGroupId. Without a source the mode is
    // "add" and the sourceGroupId key is absent, not empty.
    patch["moveMode"] = source.empty() ? "add" : "move";
    auto edited = state.copyWith({.rawPayload = std::move(payload),
                                  .watchCodes = watchCodes,
                                  .groups = std::move(groups),
                                  .lastSyncMessage = "基金分组已更新"});
    auto committing = _commitEdit(std::move(edited), "group", target, "patch", std::move(patch),
                                  "基金分组变更已同步到云端", "基金分组已保存本地，云端同步失败");
    co_await std::move(committing);
}

// Returns the id of the new group, or nothing when no state is published. An empty name, or one
// another group already has, throws before any change. The new name is trimmed first, so
// surrounding spaces do not make it different.
QCoro::Task<std::optional<std::string>> VarneloController::createPortfolioGroup(std::string name) {
    ensureSignedInForWrite();
    if (!published_) {
        co_return std::nullopt;
    }
    name = _portfolioTrimmed(name);
    if (name.empty()) {
        throw InvalidArgumentException("name", name, "分组名称不能为空");
    }
    const VarneloDataState& state = *published_;
    JsonList groups = fundScopes_.groups(state);
    for (const Json& group : groups) {
        if (asString(jsonField(group, "name")) == name) {
            throw InvalidArgumentException("name", name, "分组名称已存在");
        }
    }
    // The id is built from the clock's tick count, so two groups get different ids only if the
    // clock has moved on between them.
    const std::string id = "apk_group_" + std::to_string(clock_.now().time_since_epoch().count());
    // The size is read before the new group is appended, which puts the group last: with three
    // groups present it gets sort 3.
    const auto sort = static_cast<std::int64_t>(groups.size());
    Json group = Json::object();
    group["id"] = id;
    group["name"] = name;
    group["sort"] = sort;
    group["codes"] = Json::array();
    groups.push_back(group);
    Json payload = businessPayloadCopy(state);
    payload["groups"] = Json(groups);
    payload["groupHoldings"] = Json::object();
    auto edited = state.copyWith(
        {.rawPayload = std::move(payload), .groups = std::move(groups), .lastSyncMessage = "分组已保存"});
    auto committing = _commitEdit(std::move(edited), "group", id, "upsert",
                                  Json{{"name", name}, {"sort", sort}, {"codes", Json::array()}},
                                  "分组已同步到云端", "分组已保存本地，云端同步失败");
    co_await std::move(committing);
    // The result of the commit is not consulted, so the caller gets the id even when the cloud
    // sync failed.
    co_return id;
}

// Replaces the whole group list with the entries, in their order; a group missing from them is
// deleted. Every entry is checked before the state is read, so one bad entry throws and nothing is
// saved. Funds that lose their last reference through this leave the state as well.
QCoro::Task<> VarneloController::savePortfolioGroups(JsonList entries) {
    ensureSignedInForWrite();
    if (!published_) {
        co_return;
    }
    JsonList groups;
    OrderedStringSet names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json& entry = entries[i];
        const std::string id = asString(jsonField(entry, "id"));
        const std::string name = asString(jsonField(entry, "name"));
        if (id.empty() || name.empty()) {
            throw InvalidArgumentException("groups", id, "分组名称不能为空");
        }
        // insert returns false for a name that is already in the set, so the second of two equal
        // names is the one that throws.
        if (!names.insert(name)) {
            throw InvalidArgumentException("groups", name, "分组名称不能重复");
        }
        CodeSet codes;
        for (const Json& member : jsonField(entry, "codes")) {
            if (std::string code = normalizeCode(member); !code.empty()) {
                codes.insert(std::move(code));
            }
        }
        // The group is built from nothing, so just these four fields survive; anything else an
        // entry carries is dropped.
        Json group = Json::object();
        group["id"] = id;
        group["name"] = name;
        group["codes"] = codesJson(codes);
        // The position in the list decides the sort value, and a sort given in the entry is
        // ignored. Dragging the third group to the top gives it 0 and moves the first two to 1 and
        // 2.
        group["sort"] = static_cast<std::int64_t>(i);
        groups.push_back(std::move(group));
    }
    // The patch copies the groups now because the list itself is moved into the new state further
    // down.
    Json patchGroups = Json::array();
    for (const Json& group : groups) {
        patchGroups.push_back(Json{{"id", group["id"]},
                                   {"name", group["name"]},
                                   {"sort", group["sort"]},
                                   {"codes", group["codes"]}});
    }

    const VarneloDataState& state = *published_;
    Json payload = businessPayloadCopy(state);
    payload["groups"] = Json(groups);
    payload["groupHoldings"] = Json::object();
    // This in-between state has the new groups but still all the funds, so that references can be
    // counted as they will be after the edit. Payload and groups are copied here, not moved, since
    // the branch that drops funds uses both again.
    const auto regrouped = state.copyWith({.rawPayload = payload, .groups = groups});

    // Funds nothing refers to any more leave with their groups.
    const CodeSet referenced = businessFundCodesFromPayload(encodeStateWithFundSnapshots(*regrouped));
    const bool allReferenced =
        std::all_of(state.fundsByCode->begin(), state.fundsByCode->end(),
                    [&referenced](const auto& entry) { return referenced.contains(entry.first); });
    // Both branches below must set this, since it is committed at the end.
    std::shared_ptr<const VarneloDataState> edited;
    // The funds that leave: a merge with the cloud document removes exactly these from it.
    Json removedCodes = Json::array();
    if (allReferenced) {
        edited = regrouped->copyWith({.lastSyncMessage = "分组管理已保存"});
    } else {
        // Suppose the state has funds A, B and C, and C was only in a group that is now gone. A
        // and B are kept, C goes into removedCodes, and the loops below take C out of the tags and
        // the watch list too.
        FundMap funds;
        for (const auto& [code, fund] : *state.fundsByCode) {
            if (referenced.contains(code)) {
                funds.insertOrAssign(code, fund);
            } else {
                removedCodes.push_back(code);
            }
        }
        JsonList tags;
        for (const Json& tag : *state.tags) {
            std::vector<std::string> codes = fundCodesFromTag(tag);
            std::erase_if(codes,
                          [&referenced](const std::string& code) { return !referenced.contains(code); });
            // A tag that held only departing funds goes with them, in line with removeFundFromAll.
            if (codes.empty()) {
                continue;
            }
            Json kept = tag;
            kept["codes"] = Json(codes);
            tags.push_back(std::move(kept));
        }
        CodeSet watchCodes;
        for (const std::string& code : *state.watchCodes) {
            if (referenced.contains(code)) {
                watchCodes.insert(code);
            }
        }
        watchCodes = sortedCodes(watchCodes);
        // Each section that could still name a departing fund is written from the filtered values.
        // Transactions and cleared holdings are written unfiltered from the state.
        payload["watchCodes"] = codesJson(watchCodes);
        payload["funds"] = _fundsJson(funds);
        writeTransactions(payload, *state.transactions);
        payload["tags"] = Json(tags);
        payload["fundTags"] = Json(tags);
        payload["clearedHoldings"] = _clearedHoldingsJson(*state.clearedHoldings);
        // This starts from state and not from regrouped, so the new groups have to be passed again
        // beside the payload that already has them.
        edited = state.copyWith({.rawPayload = std::move(payload),
                                 .fundsByCode = std::move(funds),
                                 .watchCodes = watchCodes,
                                 .groups = std::move(groups),
                                 .tags = std::move(tags),
                                 .lastSyncMessage = "分组管理已保存"});
    }
    // The operation replaces the list as a whole, hence one fixed entity id instead of a group's
    // id. removedCodes is sent as an empty array when every fund is still referenced.
    auto committing =
        _commitEdit(std::move(edited), "group", "group-list", "replace",
                    Json{{"groups", std::move(patchGroups)}, {"removedCodes", std::move(removedCodes)}},
                    "分组管理已同步到云端", "分组管理已保存本地，云端同步失败");
    co_await std::move(committing);
}

// Saves a note on a fund that is already stored; for an unknown code nothing happens. The change
// goes through the fund's JSON form, so the fields not named here come back through fromJson.
QCoro::Task<> VarneloController::updateFundMemo(std::string code, std::string memo) {
    code = _portfolioTrimmed(code);
    markFundTouched(Json(std::string(code)));
    ensureSignedInForWrite();
    if (!published_) {
        co_return;
    }
    const VarneloDataState& state = *published_;
    const FundSummary* fund = state.fundsByCode->find(code);
    if (fund == nullptr) {
        co_return;
    }
    memo = _portfolioTrimmed(memo);
    Json json = fund->toJson();
    // The note is kept under memo alone. An old remark is removed so that it cannot remain beside
    // the new text or outlive a cleared note.
    json.erase("remark");
    if (memo.empty()) {
        json.erase("memo");
    } else {
        json["memo"] = memo;
    }
    const std::string name = fund->name();
    FundMap funds = *state.fundsByCode;
    funds.insertOrAssign(code, FundSummary::fromJson(json));
    auto edited = state.copyWith({.fundsByCode = std::move(funds), .lastSyncMessage = "基金备注已保存"});
    // An emptied note is left out of the local record but sent as an empty text, because a patch
    // without the key could not say that the note was cleared.
    auto committing = _commitEdit(std::move(edited), "fund", code, "patch",
                                  Json{{"code", code}, {"name", name}, {"memo", memo}},
                                  "基金备注已同步到云端", "基金备注已保存本地，云端同步失败", true);
    co_await std::move(committing);
}

// Saves both reminders together, so a call that passes only one of them switches the other off.
// Returns false when no state is published or the fund is unknown, otherwise the result of the
// commit.
QCoro::Task<bool> VarneloController::updateFundReminder(std::string code, std::optional<double> changeRange,
                                                        std::optional<double> navTarget) {
    code = _portfolioTrimmed(code);
    markFundTouched(Json(std::string(code)));
    ensureSignedInForWrite();
    if (!published_) {
        co_return false;
    }
    const VarneloDataState& state = *published_;
    const FundSummary* fund = state.fundsByCode->find(code);
    if (fund == nullptr) {
        co_return false;
    }
    // Off is null, locally and in the cloud alike: a value of 0 or less (or no number) is no reminder.
    const auto stored = [](std::optional<double> value) {
        // A value of 3.5 is stored as 3.5, while 0, -1, NaN and a missing value all become null.
        return value && std::isfinite(*value) && *value > 0 ? Json(*value) : Json();
    };
    Json json = fund->toJson();
    json["reminderChangeRange"] = stored(changeRange);
    json["reminderNavTarget"] = stored(navTarget);
    const std::string name = fund->name();
    FundMap funds = *state.fundsByCode;
    funds.insertOrAssign(code, FundSummary::fromJson(json));
    auto edited = state.copyWith({.fundsByCode = std::move(funds), .lastSyncMessage = "基金提醒已保存"});
    Json patch = Json::object();
    // Both reminder keys are present even when their value is null, so the patch can also switch a
    // reminder off.
    patch["code"] = code;
    patch["name"] = name;
    patch["reminderChangeRange"] = stored(changeRange);
    patch["reminderNavTarget"] = stored(navTarget);
    auto committing = _commitEdit(std::move(edited), "fund", code, "patch", std::move(patch),
                                  "基金提醒已同步到云端", "基金提醒已保存本地，云端同步失败", true);
    co_return co_await std::move(committing);
}

// This and the next three queries answer from the state they are given and not from published_, so
// a screen gets answers that fit the snapshot it is showing.
JsonList VarneloController::portfolioGroups(const VarneloDataState& state) const {
    return fundScopes_.groups(state);
}

bool VarneloController::isInAllFundPool(const VarneloDataState& state, std::string_view code) const {
    return fundScopes_.containsFund(state, code);
}

std::vector<std::string> VarneloController::relatedGroupNamesForFund(const VarneloDataState& state,
                                                                     std::string_view code) const {
    return fundScopes_.relatedGroupNames(state, code);
}

CodeSet VarneloController::observationCodesForScope(const VarneloDataState& state) const {
    return fundScopes_.allGroupFundCodes(state);
}

// ---- Holdings, trades and plans.

QCoro::Task<> VarneloController::saveHolding(FundSummary fund, std::string platform, double share,
                                             double cost, std::optional<std::string> firstPurchaseDate) {
    markFundTouched(Json(std::string(fund.code())));
    ensureSignedInForWrite();
    // NaN or infinity would make a NaN cost that is saved and uploaded.
    _requireUsableNumber(share, "share", "持仓份额必须是不小于 0 的数字");
    // The checks run before the test for a published state, so a bad number throws even when there
    // is nothing to edit.
    _requireUsableNumber(cost, "cost", "持仓成本必须是不小于 0 的数字");
    // The amount is rounded to two decimals: 1000.5 shares at 1.2345 make 1235.11725, stored as
    // 1235.12.
    const double costAmount = roundToDecimals(share * cost, 2);
    // Two finite factors can still overflow: 1e200 times 1e200 is infinite. The product therefore
    // needs its own check.
    _requireUsableNumber(costAmount, "costAmount", "持仓金额超出可记录的范围");
    if (!published_) {
        co_return;
    }
    const VarneloDataState& state = *published_;
    // The state's record: the editor's copy may predate a refresh or an edit of the fund.
    const FundSummary stored = _currentFund(fund);
    const std::string code = stored.code();
    const std::string platformKey = normalizeHoldingPlatform(platform);
    const std::string holdingKey = holdingKeyFor(code, platformKey);

    // An existing entry is the starting point, so raw fields this method does not set are carried
    // along. A new holding starts from an empty object.
    const HoldingEntry* existing = state.holdings->find(holdingKey);
    Json holding = existing ? cloneJsonMap(existing->raw()) : Json::object();
    holding["code"] = code;
    holding["platform"] = platformKey;
    holding["share"] = share;
    holding["cost"] = cost;
    holding["costAmount"] = costAmount;
    // A missing date is written as null and so overwrites an earlier date; leaving out the
    // argument does not mean keeping the old value.
    holding["firstPurchaseDate"] = firstPurchaseDate ? Json(*firstPurchaseDate) : Json();
    HoldingEntry entry = HoldingEntry::fromJson(std::move(holding));

    Json payload = businessPayloadCopy(state);
    // The stored holdings are brought to platform keys before the new entry goes in, so that it
    // replaces the one under the same key and does not end up beside it.
    Json bucket = migrateRawHoldingsToPlatformKeys(platformHoldingsFromPayload(payload));
    // The entry is written to the payload before it is moved into the typed map below; the other
    // way round, toJson would read a moved-from object.
    bucket[holdingKey] = entry.toJson();
    BusinessSyncPayloadService::writePlatformHoldings(payload, bucket);
    payload["groupHoldings"] = Json::object();
    HoldingMap holdings = *state.holdings;
    holdings.insertOrAssign(holdingKey, std::move(entry));
    FundMap funds = *state.fundsByCode;
    // Also adds the fund when the state did not have it, so that the holding has a fund record to
    // go with it.
    funds.insertOrAssign(code, stored);

    Json patch = Json::object();
    patch["platform"] = platformKey;
    patch["code"] = code;
    patch["share"] = share;
    patch["costAmount"] = costAmount;
    patch["firstPurchaseDate"] = firstPurchaseDate ? Json(*firstPurchaseDate) : Json();
    auto edited = state.copyWith({.rawPayload = std::move(payload),
                                  .fundsByCode = std::move(funds),
                                  .holdings = std::move(holdings),
                                  .lastSyncMessage = "持仓已保存"});
    auto committing = _commitEdit(std::move(edited), "holding", holdingKey, "upsert", std::move(patch),
                                  "持仓已同步到云端", "持仓已保存本地，云端同步失败");
    co_await std::move(committing);
}

// The lifecycle service removes the holding and builds the next state. The patch is filled from
// its result and not from the arguments, so the code, platform and key sent are the ones the
// service used.
QCoro::Task<> VarneloController::deleteHolding(std::string code, std::string platform) {
    markFundTouched(Json(std::string(code)));
    ensureSignedInForWrite();
    if (!published_) {
        co_return;
    }
    HoldingLifecycleResult result = HoldingLifecycleService().deleteHolding(code, *published_, platform);
    Json patch = Json::object();
    patch["platform"] = result.platform;
    patch["code"] = result.code;
    patch["deleted"] = true;
    auto committing = _commitEdit(std::move(result.state), "holding", result.holdingKey, "delete",
                                  std::move(patch), "持仓变更已同步到云端", "持仓已保存本地，云端同步失败");
    co_await std::move(committing);
}

// Records a trade and its effect on the holding as one state change, worked out by the trade
// service. Where saveHolding throws on a bad number, this method returns without a word and
// commits nothing.
QCoro::Task<> VarneloController::applyFundTrade(FundTradeRequest trade) {
    if (!trade.fund) {
        co_return;
    }
    markFundTouched(Json(std::string(trade.fund->code())));
    ensureSignedInForWrite();
    if (!published_) {
        co_return;
    }
    // The share must be above 0, while amount and fee may be 0. Finiteness is tested separately
    // for each number, as infinity would pass the comparisons, and so would NaN in the tests for
    // amount and fee.
    if (!std::isfinite(trade.share) || !(trade.share > 0) || !std::isfinite(trade.amount) ||
        trade.amount < 0 || !std::isfinite(trade.fee) || trade.fee < 0) {
        co_return;
    }
    // The state's record of the fund, not the dialog's copy from when it opened: a refresh or a
    // note saved meanwhile must not be undone by the trade.
    const FundSummary fund = _currentFund(*trade.fund);
    // One clock reading serves both the id and the time, so they cannot disagree. A reading of
    // 1700000000123456 ends the id in full and is handed on as 1700000000123 milliseconds.
    const std::int64_t micros = _chinaWallMicros(clock_);
    const std::string tradeId = "tx:" + fund.code() + ":" + std::to_string(micros);
    PortfolioTradeResult result =
        PortfolioTradeService().apply(*published_, fund, trade, micros / 1000, tradeId);
    Json patch = Json::object();
    patch["holdingKey"] = result.holdingKey;
    patch["transaction"] = result.trade.toJson();
    auto committing =
        _commitEdit(std::move(result.state), "transaction", result.trade.id(), "upsert", std::move(patch),
                    "交易记录已同步到云端", "交易记录已保存本地，云端同步失败");
    co_await std::move(committing);
}

// Keeps one plan for each holding key: a plan saved under a known key replaces the old one but
// takes over its id and creation time, whatever the caller's plan has in those fields.
QCoro::Task<> VarneloController::saveDcaPlan(DcaPlan plan) {
    ensureSignedInForWrite();
    if (!published_) {
        co_return;
    }
    const VarneloDataState& state = *published_;
    const auto existingAt =
        std::find_if(state.dcaPlans->begin(), state.dcaPlans->end(),
                     [&plan](const DcaPlan& stored) { return stored.holdingKey() == plan.holdingKey(); });
    const DcaPlan* existing = existingAt == state.dcaPlans->end() ? nullptr : &*existingAt;
    // Only the cycle, the start date and the two day settings count as the schedule. A change to
    // any other field leaves the version alone.
    const bool scheduleChanged =
        existing &&
        (existing->cycle() != plan.cycle() || existing->startDate() != plan.startDate() ||
         existing->weeklyDay() != plan.weeklyDay() || existing->monthlyDay() != plan.monthlyDay());
    Json json = plan.toJson();
    json["id"] = existing ? existing->id() : plan.id();
    json["createdAt"] = existing ? existing->createdAt() : plan.createdAt();
    json["updatedAt"] = chinaWallIsoText(chinaNow(clock_));
    // A new schedule raises the version, for example from 4 to 5, and clears the last generated
    // date, since that date belongs to the old schedule. Otherwise the stored version is kept, and
    // a first plan brings its own.
    if (scheduleChanged) {
        json["scheduleVersion"] = existing->scheduleVersion() + 1;
        json["lastGeneratedNominalDate"] = nullptr;
    } else {
        json["scheduleVersion"] = existing ? existing->scheduleVersion() : plan.scheduleVersion();
    }
    DcaPlan storedPlan = DcaPlan::fromJson(std::move(json));

    DcaPlanList plans;
    for (const DcaPlan& other : *state.dcaPlans) {
        if (other.holdingKey() != storedPlan.holdingKey()) {
            plans.push_back(other);
        }
    }
    plans.push_back(storedPlan);
    // Sorting by holding key gives the same payload for the same plans, whichever was saved last.
    // The loop above removed the older plan with this key before the new one was appended.
    std::stable_sort(plans.begin(), plans.end(), [](const DcaPlan& a, const DcaPlan& b) {
        return utf16Less(a.holdingKey(), b.holdingKey());
    });
    Json payload = businessPayloadCopy(state);
    payload["dcaPlans"] = _dcaPlansJson(plans);
    const std::string id = storedPlan.id();
    Json patch = Json{{"dcaPlan", storedPlan.toJson()}};
    auto edited =
        state.copyWith({.rawPayload = std::move(payload),
                        .dcaPlans = std::move(plans),
                        .lastSyncMessage = storedPlan.enabled() ? "定投计划已开启" : "定投计划已暂停"});
    // A replaced plan is sent as a patch and a first one as an upsert. No success or failure
    // message is given for plans.
    auto committing = _commitEdit(std::move(edited), "dca", id, existing ? "patch" : "upsert",
                                  std::move(patch), std::nullopt, std::nullopt);
    co_await std::move(committing);
}

// Looks the plan up by its id, not by its holding key as saveDcaPlan does. An unknown id ends the
// call with no commit, so a repeated delete makes no second cloud operation.
QCoro::Task<> VarneloController::removeDcaPlan(std::string planId) {
    ensureSignedInForWrite();
    if (!published_) {
        co_return;
    }
    const VarneloDataState& state = *published_;
    DcaPlanList plans = *state.dcaPlans;
    if (std::erase_if(plans, [&planId](const DcaPlan& plan) { return plan.id() == planId; }) == 0) {
        co_return;
    }
    Json payload = businessPayloadCopy(state);
    payload["dcaPlans"] = _dcaPlansJson(plans);
    auto edited = state.copyWith({.rawPayload = std::move(payload),
                                  .dcaPlans = std::move(plans),
                                  .lastSyncMessage = "定投计划已删除"});
    auto committing = _commitEdit(std::move(edited), "dca", planId, "delete", Json{{"planId", planId}},
                                  std::nullopt, std::nullopt);
    co_await std::move(committing);
}

// Removes the record of a trade and leaves the holding as it is: share and cost keep the effect of
// the trade, as the saved message tells the user.
QCoro::Task<> VarneloController::deleteFundTransaction(std::string code, std::string transactionId) {
    ensureSignedInForWrite();
    if (!published_) {
        co_return;
    }
    code = _portfolioTrimmed(code);
    const VarneloDataState& state = *published_;
    const std::vector<TransactionEntry>* trades = state.transactions->find(code);
    if (trades == nullptr) {
        co_return;
    }
    std::vector<TransactionEntry> kept = *trades;
    // Works on a copy of the list, since the published one is const. If no trade has this id,
    // nothing is committed.
    if (std::erase_if(kept, [&transactionId](const TransactionEntry& trade) {
            return trade.id() == transactionId;
        }) == 0) {
        co_return;
    }
    TransactionMap transactions = *state.transactions;
    // A fund without trades has no entry in the map at all, so the key goes with the last trade.
    if (kept.empty()) {
        transactions.erase(code);
    } else {
        transactions.insertOrAssign(code, std::move(kept));
    }
    Json payload = businessPayloadCopy(state);
    writeTransactions(payload, transactions);
    auto edited = state.copyWith({.rawPayload = std::move(payload),
                                  .transactions = std::move(transactions),
                                  .lastSyncMessage = "交易记录已删除，持仓未回滚"});
    auto committing =
        _commitEdit(std::move(edited), "transaction", transactionId, "delete",
                    Json{{"code", code}, {"transactionId", transactionId}}, std::nullopt, std::nullopt);
    co_await std::move(committing);
}

// ---- Display rows and totals.

std::vector<FundSummary> VarneloController::buildAllFundRowsForScope(const VarneloDataState& state,
                                                                     std::optional<std::string> groupId,
                                                                     std::string_view scope) const {
    // A missing group is passed on as an empty id, so the builder cannot tell the two apart. The
    // builder is made anew for each call from the calculator and the clock, and the other display
    // methods do the same.
    return FundDisplayBuilder(calculator_, clock_).fundRowsForScope(state, groupId.value_or(""), scope);
}

HoldingMap VarneloController::buildDisplayHoldingsForScope(const VarneloDataState& state,
                                                           std::optional<std::string> groupId,
                                                           std::string_view scope) const {
    return FundDisplayBuilder(calculator_, clock_).holdingsForScope(state, groupId.value_or(""), scope);
}

std::vector<PortfolioRowModel>
VarneloController::buildDisplayPortfolioRowsForScope(const VarneloDataState& state, std::string_view scope,
                                                     std::optional<std::string> groupId) const {
    return FundDisplayBuilder(calculator_, clock_).portfolioRowsForScope(state, scope, groupId.value_or(""));
}

std::vector<PortfolioRowModel>
VarneloController::buildPortfolioRowsForGroup(const VarneloDataState& state,
                                              std::optional<std::string> groupId,
                                              std::optional<std::string> platform) const {
    // The view points into this method's own platform parameter, which outlives the call. A
    // missing platform stays missing and does not become an empty text, unlike the group.
    return FundDisplayBuilder(calculator_, clock_)
        .portfolioRows(state, groupId.value_or(""),
                       platform ? std::optional<std::string_view>(*platform) : std::nullopt);
}

PortfolioSummary VarneloController::buildPortfolioSummary(const VarneloDataState& state,
                                                          std::optional<std::string> groupId,
                                                          std::optional<std::string> platform) const {
    return FundDisplayBuilder(calculator_, clock_)
        .summarize(state, groupId.value_or(""),
                   platform ? std::optional<std::string_view>(*platform) : std::nullopt);
}

// ---- Search.

QCoro::Task<std::vector<FundSummary>> VarneloController::searchFunds(std::string query) {
    // The known funds are copied out first, so the search does not depend on published_ while it
    // waits. With no published state it starts from an empty local list.
    std::vector<FundSummary> local;
    if (published_) {
        for (const auto& [code, fund] : *published_->fundsByCode) {
            local.push_back(fund);
        }
    }
    // The service is a local of the coroutine and stays alive until the awaited search has
    // finished.
    const FundSearchService service(fundApi_);
    auto searching = service.search(std::move(query), std::move(local));
    co_return co_await std::move(searching);
}

// ---- Screenshot import.

QCoro::Task<> VarneloController::addScannedFundsToScope(std::vector<FundSummary> funds,
                                                        std::optional<std::string> targetGroupId,
                                                        std::optional<std::string> platform,
                                                        Json holdingsInput) {
    if (funds.empty()) {
        co_return;
    }
    ensureSignedInForWrite();
    const std::optional<std::string> user = _activeUserId();
    // As in addFundToAllAndRefresh, the loaded data must belong to the active user; the id is then
    // kept for the checks after each request.
    if (!user || loadedUserId_ != user || !published_) {
        co_return;
    }
    const std::string userId = *user;
    // Keeps the state the import began with. It stays alive through the requests and is compared
    // with the published one afterwards.
    const std::shared_ptr<const VarneloDataState> started = published_;
    const FundDetailCacheService detailCache(clock_);

    FundMap fundMap = *started->fundsByCode;
    for (const FundSummary& fund : funds) {
        if (fund.code().empty()) {
            continue;
        }
        const FundSummary* existing = fundMap.find(fund.code());
        fundMap.insertOrAssign(fund.code(), existing ? existing->mergeLatest(fund) : fund);
    }

    OrderedStringMap<HoldingEntry> built;
    const OcrHoldingParser parser;
    // If the input is not an object, the funds are still imported, just without holdings. The
    // requests run one after another, in the order of the keys.
    if (holdingsInput.is_object()) {
        for (const auto& [key, values] : holdingsInput.items()) {
            const std::string code = _portfolioTrimmed(key);
            if (code.empty()) {
                continue;
            }
            try {
                const FundSummary* held = fundMap.find(code);
                if (held == nullptr) {
                    held = started->fundsByCode->find(code);
                }
                // The optional holds a copy of the summary, so it stays valid across the wait and
                // while the map entry is being replaced.
                std::optional<FundSummary> current = held ? std::optional<FundSummary>(*held) : std::nullopt;
                auto fetching = _untilDisposed(fundApi_.fetchFundRealtimeSummary(code, current));
                const FundSummary fetched = co_await std::move(fetching);
                fundMap.insertOrAssign(code, current ? detailCache.mergeNetworkSnapshot(*current, fetched)
                                                     : fetched);
            } catch (...) {
                // One failed request does not stop the import. A fund that was already known goes
                // on with the summary it has; an unknown one stays out of the map and gets no
                // holding below.
                debugPrintFailure("识别基金行情获取失败", std::current_exception());
            }
            // Checked after failures too, since the user can change during either kind of wait.
            // Nothing has been committed at this point, so leaving drops the whole import.
            if (!_userHolds(userId)) {
                co_return;
            }
            if (const FundSummary* fund = fundMap.find(code)) {
                const Json amount = asString(jsonField(values, "holdAmounts"));
                const Json gain = asString(jsonField(values, "holdGains"));
                // The parser needs the fund as well as the two recognised texts. When it returns
                // nothing, the fund gets no entry and the loop goes on.
                if (std::optional<HoldingEntry> holding = parser.buildHolding(*fund, amount, gain)) {
                    built.insertOrAssign(code, std::move(*holding));
                }
            }
        }
    }
    if (!_userHolds(userId) || !published_) {
        co_return;
    }
    const std::shared_ptr<const VarneloDataState> latest = published_;
    // Comparing the pointers is enough, because an edit publishes a new state object instead of
    // changing the old one.
    if (latest != started) {
        // Other edits were published while the fetches ran: build on the newest funds.
        FundMap rebuilt = *latest->fundsByCode;
        for (const FundSummary& fund : funds) {
            if (fund.code().empty()) {
                continue;
            }
            const FundSummary* ours = fundMap.find(fund.code());
            const FundSummary& entry = ours ? *ours : fund;
            const FundSummary* theirs = rebuilt.find(fund.code());
            // The newest published record is the base and the imported summary is merged on top,
            // so edits made during the requests are kept. A fund the newest state does not have is
            // taken over as it is.
            rebuilt.insertOrAssign(fund.code(),
                                   theirs ? detailCache.mergeNetworkSnapshot(*theirs, entry) : entry);
        }
        fundMap = std::move(rebuilt);
    }
    // The import is applied to latest and not to started; otherwise the commit would undo whatever
    // was published during the requests.
    OcrImportResult result =
        OcrImportService().apply(*latest, std::move(fundMap), targetGroupId, funds, platform, built);
    auto committing =
        _commitEdit(std::move(result.state), std::move(result.entityType), std::move(result.entityId),
                    std::move(result.opType), std::move(result.operationPatch),
                    std::move(result.successMessage), std::move(result.failureMessage));
    co_await std::move(committing);
}

// ---- Detail-module cache.

const FundSummary* VarneloController::_fundForDetailCache(const std::string& code,
                                                          const std::string& userId) const {
    // Only funds the user follows, and only while the load's user still holds and is shown.
    if (!_publishedHolds(userId) || code.empty()) {
        return nullptr;
    }
    // The pointer leads into the map of the published state and is good only until published_
    // changes. Both callers finish their merge before their first co_await. It is null for a fund
    // that is not stored, so browsing an unknown fund saves nothing.
    return published_->fundsByCode->find(code);
}

// Merges loaded details into a fund that is already stored and saves them locally, with no cloud
// operation. The userId is the one the load was made for, so a result that arrives after a change
// of account is dropped.
QCoro::Task<> VarneloController::cacheFundDetailSnapshot(FundSummary fund, std::string userId) {
    const std::string code = _portfolioTrimmed(fund.code());
    const FundSummary* cached = _fundForDetailCache(code, userId);
    if (cached == nullptr) {
        co_return;
    }
    FundMap funds = *published_->fundsByCode;
    funds.insertOrAssign(code, FundDetailCacheService(clock_).mergeDetailSnapshot(*cached, fund));
    auto cachedState = published_->copyWith({.fundsByCode = std::move(funds),
                                             .lastRefreshAt = clock_.now(),
                                             .lastSyncMessage = "已缓存 " + code + " 详情"});
    auto saving = persistLocalState(std::move(cachedState), userId);
    co_await std::move(saving);
}

// Stores detail artifacts in the same way as cacheFundDetailSnapshot, but leaves the refresh time
// and the message alone, so this save does not look like a refresh of the fund's figures.
QCoro::Task<> VarneloController::cacheFundDetailArtifacts(std::string code, Json artifacts,
                                                          std::string userId) {
    code = _portfolioTrimmed(code);
    const FundSummary* cached = _fundForDetailCache(code, userId);
    // Anything but a non-empty object is ignored, which avoids a save that would change nothing.
    if (cached == nullptr || !artifacts.is_object() || artifacts.empty()) {
        co_return;
    }
    FundMap funds = *published_->fundsByCode;
    funds.insertOrAssign(code, FundDetailCacheService(clock_).mergeArtifacts(*cached, artifacts));
    auto saving = persistLocalState(published_->copyWith({.fundsByCode = std::move(funds)}), userId);
    co_await std::move(saving);
}

} // namespace varnelo
