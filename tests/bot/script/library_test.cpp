// The string and table functions and coroutine.wrap a recipe gets in place
// of Lua's own give Lua's results and Lua's errors: each expression is run
// by a recipe and by a bare Lua state with Lua's libraries, and what both
// show must be the same.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "bot/bot_fixture.h"

namespace varnel::bot::test {
namespace {

// Shows every value an expression gives (tables by their contents, long
// texts by their length and a digest), and logs it.
const char* kShow = R"(
local function digest(s)
  local h = 0
  for i = 1, #s do h = (h * 31 + s:byte(i)) % 2147483647 end
  return #s .. '#' .. h
end
local function show_one(v)
  if type(v) == 'string' then return #v > 80 and 'long:' .. digest(v) or 'string:' .. v end
  if type(v) ~= 'table' then return type(v) .. ':' .. tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. show_one(v[k]) end
  local text = ''
  for i = 1, #parts do
    local least = i
    for j = i + 1, #parts do if parts[j] < parts[least] then least = j end end
    parts[i], parts[least] = parts[least], parts[i]
    text = text .. (i > 1 and ',' or '') .. parts[i]
  end
  return '{' .. text .. '}'
end
function show(...)
  local text = ''
  for i = 1, select('#', ...) do text = text .. (i > 1 and ' ' or '') .. show_one((select(i, ...))) end
  log(text)
end
)";

// Each entry is pasted after `return` in a function of its own, so it may give several values but
// must be an expression. The doubled backslashes are for C++: '\\0' reaches Lua as \0. Results
// have to be the same in two separate states, so an entry must not give a function or a coroutine,
// whose text contains an address. Entries are run in the order given, and a new one can go
// anywhere, because lines are matched to entries by their index alone.
const std::vector<std::string> kExpressions = {
    // find and match
    "string.find('hello world', 'o w')",
    "string.find('hello world', 'o', 6)",
    "string.find('hello', 'l+')",
    "string.find('hello', '(h)(e)')",
    "string.find('hello', '()ll()')",
    "string.find('a.b', '.', 1, true)",
    "string.find('a+b', '+', 1, true)",
    "string.find('a\\0b', '\\0')",
    "string.find('abc', '', 10)",
    "string.find('abc', '', 4)",
    "string.find('abc', 'b', -1)",
    "string.find('abc', 'b', -10)",
    "string.find('aaa', 'a-b')",
    "string.find(12345, 34)",
    "string.match('key = value', '(%w+)%s*=%s*(%w+)')",
    "string.match('  trim  ', '^%s*(.-)%s*$')",
    "string.match('[[x]]', '%[(%b[])%]')",
    "string.match('THE (quick) fox', '%f[%a]%a+', 5)",
    "string.match('hello', '.-(l+)(.*)')",
    "string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')",
    "string.match('abcabc', '(abc)%1')",
    "string.match('x-', '[%a-]+')",
    "string.match('a-z', '[a-]+')",
    "string.match('a]', '[]a]+')",
    "string.match('^a', '[%^a]+')",
    "string.match('b^a', '[^^]+')",
    "string.match('a^', 'a^')",
    "string.match('hello', 'l+$')",
    "string.match('a$b', '$b')",
    "string.match(' x', '^x')",
    "string.match('abc', '((a)(b))')",
    "string.match('a1 B2', '%u%d')",
    "string.match('\\t x', '%s+%S')",
    "string.match('f(a(b)c)d', '%b()')",
    "string.match('x', '%Z')",
    "string.match(string.rep('a', 12), string.rep('a?', 12) .. string.rep('a', 12))",
    // errors of patterns
    "string.find('a', '%')",
    "string.find('a', '[a')",
    "string.find('a', '(a')",
    "string.find('a', 'a)')",
    "string.match('a', '%1')",
    "string.match('a', '(a)%2')",
    "string.match('a', '%b')",
    "string.match('a', '%fa')",
    "string.match(string.rep('a', 40), string.rep('(a)', 33))",
    "string.match(string.rep('a', 300), string.rep('a?', 300))",
    "string.find(nil, 'a')",
    "string.find('a', 'a', 'x')",
    // gmatch
    "(function() local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
    "return t end)()",
    "(function() local t = {} for p in ('abc'):gmatch('()x*') do t[#t + 1] = p end return t end)()",
    "(function() local t = {} for w in string.gmatch('abcabc', 'a.', 2) do t[#t + 1] = w end return t end)()",
    "(function() local t = {} for w in ('^a^a'):gmatch('^a') do t[#t + 1] = w end return t end)()",
    "(function() local t = {} for w in ('one two'):gmatch('%a+', 20) do t[#t + 1] = w end return t end)()",
    // gsub
    "('hello world'):gsub('o', '0')",
    "('hello'):gsub('', '-')",
    "('abc'):gsub('%w', '%0%0')",
    "('abc'):gsub('(%w)', '%1-', 2)",
    "('hello world'):gsub('%w+', {hello = 'HI', world = false})",
    "('abc'):gsub('%w', function(c) if c == 'b' then return nil end return c:upper() end)",
    "('aaa'):gsub('^a', 'x')",
    "('abc'):gsub('()', '%1')",
    "('abc'):gsub('b', 5)",
    "('a%b'):gsub('%%', '%%%%')",
    "('abc'):gsub('x*', '-')",
    "('x'):gsub('x', '%2')",
    "('x'):gsub('x', '%')",
    "('x'):gsub('x', '%z')",
    "('x'):gsub('x', {x = {}})",
    "('x'):gsub('x', true)",
    "('x'):gsub('x', 'y', 'n')",
    // format
    "string.format('%d %5.2f %s %q', 42, 3.14159, 'x', 'a\\nb\\0c\"')",
    "string.format('%5s|%-5s|%.2s', 'ab', 'cd', 'efgh')",
    "string.format('%x %X %o %#x %c %5c', 255, 255, 8, 255, 65, 66)",
    "string.format('%g %e %E %G %a %A %.3f %10.4g', 1e20, 12345.678, 0.5, 1e-10, 1.0, 0.5, 2/3, math.pi)",
    "string.format('%q %q %q %q %q %q', 1/0, -1/0, math.mininteger, 2^53, 1.5, 7)",
    "string.format('%q', 'a\\r\\1\\0012\\200')",
    "string.format('%q %q %q', nil, true, false)",
    "string.format('%10.3s|%-10s|', 'abcdef', 'x')",
    "string.format('%s %s', setmetatable({}, {__tostring = function() return 'objet' end}), 1.5)",
    "string.format('%d %i %u', 3.0, '10', 7)",
    "string.format('%+05d|% d|%-6d|%099d', 5, 5, 5, 5)",
    "string.format('%s', string.rep('x', 150))",
    "string.format('%5s', string.rep('x', 150))",
    "string.format('%.3s', string.rep('x', 150))",
    "string.format('%p %5p', 1, nil)",
    "string.format('100%% %s', 'sûr')",
    "string.format('%d', 3.5)",
    "string.format('%', 1)",
    "string.format('abc%')",
    "string.format('%y', 1)",
    "string.format('%10q', 'x')",
    "string.format('%d')",
    "string.format('%123d', 1)",
    "string.format('%#d', 1)",
    "string.format('%.100f', 1)",
    "string.format('%5s', 'a\\0b')",
    "string.format('%q', {})",
    "string.format('%s %d', 'x', 'y')",
    "string.format('%-----------------------d', 1)",
    // rep
    "string.rep('ab', 3, ',')",
    "string.rep('x', 0)",
    "string.rep('x', -1)",
    "string.rep('', 5)",
    "string.rep('', 5, '')",
    "string.rep(12, 3)",
    "string.rep('abc', 2000)",
    "string.rep('ab', 3000, 'xyz')",
    "string.rep('abcdef', 100)",
    "string.rep(string.rep('y', 100), 50, '-')",
    "string.rep('q', 129, '!')",
    "string.rep('x', 2^31)",
    "string.rep('x', 1, 2)",
    "string.rep('x')",
    // other texts
    "('AbC\\200'):lower()",
    "('AbC\\200'):upper()",
    "('AbC'):reverse()",
    "string.char(72, 105)",
    "string.char()",
    "string.char(256)",
    "string.char(-1)",
    "string.char('65')",
    "utf8.char(72, 228, 8364, 0x10FFFF, 0x7FFFFFFF)",
    "utf8.char(65)",
    "utf8.char()",
    "utf8.char(-1)",
    "utf8.char(1, 2^31)",
    "string.pack('i4 s1', 7, 'ab')",
    "string.pack('i', 'x')",
    "string.pack('i17', 1)",
    "string.pack('z', 'a\\0b')",
    // texts longer than what runs between two looks at the stop
    "string.find(string.rep('a', 2^20 + 10) .. 'b', 'ab', 1, true)",
    "string.find(string.rep('a', 2^20 - 2) .. 'bcd', 'bcd')",
    "string.find(string.rep('ab', 2^20), 'ba', 2^20, true)",
    "string.find(string.rep('x', 2^21) .. 'y' .. string.rep('z', 2^20 + 3), 'y' .. string.rep('z', 2^20 + 3), 1, true)",
    "string.find(string.rep('x', 2^20), string.rep('x', 2^20 + 1), 1, true)",
    "string.find('xb', '[' .. string.rep('a', 2^20 + 5) .. 'b]')",
    "string.match('zzb', '[^' .. string.rep('z', 2^20 + 5) .. ']')",
    "string.find('dy-', '[' .. string.rep('a-c', 349526) .. 'x-z]')",
    "string.find('dy-', '[' .. string.rep('a-c', 349525) .. 'x-z]')",
    "string.find('dy-', '[' .. string.rep('%a-', 349526) .. ']')",
    "string.find('a b', '%f[' .. string.rep('%s', 2^19 + 1) .. ']')",
    "string.find(('a' .. string.rep('b', 2^20 + 3) .. 'x'):rep(2), '^(a[^x]*x)%1$')",
    "string.find('a' .. string.rep('b', 2^20 + 3) .. 'xa' .. string.rep('b', 2^20 + 2) .. 'cx', '^(a[^x]*x)%1$')",
    // (a long result is shown by its length and its bytes around the first MiB)
    "(function() local s = string.rep('AbC\\200', 2^18 + 7):lower() return #s, s:sub(2^20 - 4, 2^20 + 5) end)()",
    "(function() local s = string.rep('AbC\\200', 2^18 + 7):upper() return #s, s:sub(2^20 - 4, 2^20 + 5) end)()",
    "(function() local s = ('ab'):rep(2^19) .. 'xyz' local r = s:reverse() return #r, r:sub(1, 5), r:sub(2^20 - 2) end)()",
    "string.byte('abc', 1, -1)",
    "string.byte('abc', 10)",
    "string.byte(string.rep('x', 2^21), 1, -1)",
    "string.sub('hello', 2, -2)",
    "string.sub('hello')",
    "string.unpack('i2', '\\1\\0')",
    "string.packsize('i4i8')",
    "string.packsize('s')",
    "table.unpack({1, 2, 3}, 2)",
    "table.unpack({}, 1, 1e7)",
    "tonumber('  0x10  ')",
    "tonumber('z', 36)",
    "tonumber()",
    // utf8
    "utf8.len('h\\u{E4}\\u{E9}\\u{20AC}\\u{1D11E}')",
    "utf8.len('abc', 2)",
    "utf8.len('abc', -1)",
    "utf8.len('abc', 4)",
    "utf8.len('abc', 5)",
    "utf8.len('abc', 0)",
    "utf8.len('abc', 1, 5)",
    "utf8.len('', 1)",
    "utf8.len('a\\xffb')",
    "utf8.len('\\xc0\\x80')",
    "utf8.len('\\xed\\xa0\\x80')",
    "utf8.len('\\xed\\xa0\\x80', 1, -1, true)",
    "utf8.len('\\xf4\\x90\\x80\\x80')",
    "utf8.len('\\xf4\\x90\\x80\\x80', 1, -1, true)",
    "utf8.len('\\xfd\\xbf\\xbf\\xbf\\xbf\\xbf', 1, -1, true)",
    "utf8.len('\\xfe\\x80\\x80\\x80\\x80\\x80\\x80', 1, -1, true)",
    "utf8.len(string.rep('\\u{E9}', 2^19 + 3))",
    "utf8.len(string.rep('\\u{E9}', 2^19 + 3) .. '\\x80')",
    "utf8.codepoint('h\\u{E4}\\u{E9}', 1, -1)",
    "utf8.codepoint('abc', -1)",
    "utf8.codepoint('abc', 3, 2)",
    "utf8.codepoint('abc', 0)",
    "utf8.codepoint('abc', 1, 4)",
    "utf8.codepoint('\\xff')",
    "utf8.codepoint('\\u{E9}', 2)",
    "utf8.codepoint('\\xed\\xa0\\x80', 1, 1, true)",
    "utf8.codepoint(string.rep('x', 2^21), 1, -1)",
    "utf8.offset('a\\u{E9}\\u{20AC}b', 3)",
    "utf8.offset('a\\u{E9}\\u{20AC}b', -1)",
    "utf8.offset('a\\u{E9}\\u{20AC}b', -3)",
    "utf8.offset('a\\u{E9}\\u{20AC}b', 0, 3)",
    "utf8.offset('a\\u{E9}\\u{20AC}b', 1, 3)",
    "utf8.offset('abc', 5)",
    "utf8.offset('abc', -5)",
    "utf8.offset('abc', 0, 4)",
    "utf8.offset('abc', 1, 5)",
    "utf8.offset('', 1)",
    "utf8.offset(string.rep('\\u{E9}', 2^19 + 3), -1)",
    "utf8.offset(string.rep('\\u{E9}', 2^19 + 3), 2^19 + 3)",
    "(function() local t = {} for p, c in utf8.codes('a\\u{E9}\\u{20AC}') do t[#t + 1] = p .. ':' .. c end "
    "return t end)()",
    "(function() local t = {} for p, c in utf8.codes('a\\xffb') do t[#t + 1] = p end return t end)()",
    "(function() local t = {} for p, c in utf8.codes('a\\x80') do t[#t + 1] = p end return t end)()",
    "(function() local t = {} for p, c in utf8.codes('\\x80a') do t[#t + 1] = p end return t end)()",
    "(function() local t = {} for p, c in utf8.codes('\\xed\\xa0\\x80') do t[#t + 1] = c end return t end)()",
    "(function() local t = {} for p, c in utf8.codes('\\xed\\xa0\\x80', true) do t[#t + 1] = c end return t end)()",
    "(function() local n = 0 for p, c in utf8.codes(string.rep('\\u{E9}', 2^19 + 3)) do n = n + c end return n end)()",
    "select(2, utf8.codes(5))",
    "utf8.codes('a') == utf8.codes('b')",
    // load
    "load('return 1 + 1')()",
    "load('x =')",
    "load('return ...', 'nom')(4, 5)",
    "load('x = = 1', '=nom')",
    "load(5)",
    "load(nil)",
    "load('return 1', {})",
    "load('return x', 'c', 't', {x = 7})()",
    "load('return x', nil, nil, nil)()",
    "load(string.rep('x', 100))",
    "load(string.rep('x', 300))",
    "load('x' .. string.rep(' ', 300) .. '= = 1')",
    "load('\\n' .. string.rep(' ', 300) .. '= = 1')",
    "load(string.rep('y', 30) .. '\\n' .. string.rep(' ', 300) .. '= = 1')",
    "load(string.rep('y', 44) .. '\\n' .. string.rep(' ', 300) .. 'x = = 1')",
    "load(string.rep('y', 45) .. '\\n' .. string.rep(' ', 300) .. 'x = = 1')",
    "load(string.rep('y', 46) .. '\\n' .. string.rep(' ', 300) .. 'x = = 1')",
    "load('x = = 1 --' .. string.rep('z', 300))",
    "load('return 1 +' .. '\\0' .. string.rep('z', 300))",
    "load('=' .. string.rep('n', 300))",
    "load('=' .. string.rep('n', 50) .. '\\0' .. string.rep('z', 300))",
    "load('@' .. string.rep('f', 30) .. '\\0' .. string.rep('z', 300))",
    "load('@' .. string.rep('f', 58) .. '\\0' .. string.rep('z', 300))",
    "load('@' .. string.rep('f', 59) .. '\\0' .. string.rep('z', 300))",
    "load('@' .. string.rep('f', 300) .. 'tail')",
    "load(string.rep(' ', 300) .. 'return 1 + nil')()",
    "load('return nil + 1' .. string.rep(' ', 300))()",
    "load(string.rep(' ', 2^20 + 5) .. 'return 3')()",
    "load(string.rep(' ', 2^20 - 2) .. 'x = = 1')",
    "(function() local parts = {'return ', '4', '2'} local i = 0 "
    "return load(function() i = i + 1 return parts[i] end)() end)()",
    "(function() local parts = {'return 1', '', '+ 1'} local i = 0 "
    "return load(function() i = i + 1 return parts[i] end)() end)()",
    "(function() local done = false return load(function() if done then return nil end done = true "
    "return string.rep(' ', 2^20 + 7) .. 'return 9' end)() end)()",
    "load(function() return {} end)",
    "load(function() error('lecteur') end)",
    // tables
    "table.concat({1, 2, 'x', 3.5}, ', ')",
    "table.concat({}, 'x')",
    "table.concat({'a', 'b', 'c'}, '', 2, 3)",
    "table.concat({'a'}, ',', 1, 0)",
    "table.concat({'a', {}})",
    "table.concat({1, 2, 3}, nil, 3)",
    "table.concat(setmetatable({}, {__index = function(_, i) return 'v' .. i end, __len = function() return 3 end}))",
    "table.concat('x')",
    "(function() local t = {1, 2, 3} table.insert(t, 2, 'x') table.insert(t, 'y') return t end)()",
    "table.insert({1}, 5, 2)",
    "table.insert({}, 1, 2, 3)",
    "table.insert({})",
    "(function() local t = {1, 2, 3} local a = table.remove(t) local b = table.remove(t, 1) return a, b, t end)()",
    "table.remove({})",
    "table.remove({1, 2}, 5)",
    "(function() local t = {1, 2} return table.remove(t, 3), t end)()",
    "table.move({1, 2, 3}, 1, 3, 2)",
    "table.move({1, 2, 3}, 2, 3, 1)",
    "table.move({1, 2, 3}, 1, 3, 1, {})",
    "table.move({1, 2, 3}, 3, 1, 1)",
    "table.move({}, 1, math.maxinteger, 2)",
    "table.move({}, -1, math.maxinteger, 1)",
    "table.move({}, 1, 2, 1, 5)",
    "(function() local t = {3, 1, 2} table.sort(t) return t end)()",
    "(function() local t = {'b', 'c', 'a'} table.sort(t, function(a, b) return a > b end) return t end)()",
    "(function() local t = {} for i = 1, 300 do t[i] = (i * 7919) % 1000 end table.sort(t) "
    "return table.concat(t, ',') end)()",
    "(function() local t = {5} table.sort(t) return t end)()",
    "table.sort({{}, {}})",
    "table.sort({1, 2}, 3)",
    "table.sort(nil)",
    // sort makes Lua's comparisons in Lua's order: equal elements end in
    // Lua's order, the order function is called as often, the same places
    // are read and written, and an order that is none or values that do not
    // compare fail as in Lua
    "(function() local t = {} for i = 1, 300 do t[i] = {k = (i * 7919) % 13, id = i} end "
    "table.sort(t, function(a, b) return a.k < b.k end) local ids = {} for i, v in ipairs(t) do ids[i] = v.id end "
    "return table.concat(ids, ',') end)()",
    "(function() local t, n, r = {}, 0, 1 for i = 1, 2000 do r = (r * 1103515245 + 12345) % 2147483648 "
    "t[i] = r % 1000 end table.sort(t, function(a, b) n = n + 1 return a < b end) return n end)()",
    "(function() local t, n = {}, 0 for i = 1, 1000 do t[i] = i end "
    "table.sort(t, function(a, b) n = n + 1 return a < b end) return n end)()",
    "(function() local t = {} for i = 1, 1000 do t[i] = 1000 - i end table.sort(t) return table.concat(t, ',') end)()",
    "(function() local log, t = {}, {} for i = 1, 40 do t[i] = (i * 13) % 40 end "
    "local proxy = setmetatable({}, {__index = function(_, i) log[#log + 1] = 'r' .. i return t[i] end, "
    "__newindex = function(_, i, v) log[#log + 1] = 'w' .. i t[i] = v end, __len = function() return #t end}) "
    "table.sort(proxy, function(a, b) return a > b end) return table.concat(log, ','), table.concat(t, ',') end)()",
    "(function() local mt = {__lt = function(a, b) return a.v < b.v end} local t = {} "
    "for i = 1, 30 do t[i] = setmetatable({v = (i * 11) % 30}, mt) end table.sort(t) "
    "local vs = {} for i, x in ipairs(t) do vs[i] = x.v end return table.concat(vs, ',') end)()",
    "table.sort({5, 3, 1, 4, 2}, function() return true end)",
    "table.sort({1, 2, 3}, function() return true end)",
    "(function() local t = {} for i = 1, 200 do t[i] = i % 4 end table.sort(t, function(a, b) return a <= b end) "
    "return t end)()",
    "(function() local t = {} for i = 1, 50 do t[i] = (i * 37) % 50 end "
    "table.sort(t, function(a, b) return a % 7 < b % 5 end) return t end)()",
    "(function() local out = {} for seed = 1, 40 do local t, k = {}, seed for i = 1, 60 do t[i] = i end "
    "local ok, e = pcall(table.sort, t, function() k = (k * 69069 + 1) % 65536 return k % 3 == 0 end) "
    "out[seed] = tostring(e) .. ':' .. table.concat(t, ',') end return table.concat(out, ';') end)()",
    "table.sort({1, 'x'})",
    "table.sort({'x', 1, 2})",
    "table.sort({3, 2, {}, 1, 5, 4})",
    "table.sort({1, 2, 3, 4, true})",
    "table.sort({1, nil, 3})",
    "(function() local out = {} for at = 1, 12 do local t = {} for i = 1, 12 do t[i] = (i * 5) % 12 end t[at] = 'x' "
    "local ok, e = pcall(table.sort, t) out[at] = e .. ':' .. table.concat(t, ',') end "
    "return table.concat(out, ';') end)()",
    "table.sort({3, 2, 1}, function(a, b) error('ordre cassé') end)",
    "table.sort({1}, 3)",
    "table.sort(setmetatable({}, {__len = function() return math.maxinteger end}))",
    // pack, packsize and unpack read every option, size and alignment as
    // Lua does, and fail with Lua's texts
    "string.pack('i4 i8 b B h H l L j J T', -1, 2^40, -128, 255, -300, 65000, -5, 5, math.mininteger, -1, 7)",
    "string.pack('<i3 >i3 =i3 i16 I16 i9', -5, -5, 70000, -2, 3, math.mininteger)",
    "string.pack('f d n', 1.5, -2.25, 1e300)",
    "string.pack('>f <d', 0.1, 0.1)",
    "string.pack('z s1 s2 s c5', 'ab', 'cd', '', 'efg', 'hi')",
    "string.pack('!4 b i4 b i8 !8 b d X i2 b Xi8', 1, 2, 3, 4, 5, 6.5, 7)",
    "string.pack('!i3 b i3', 1, 2)",
    "string.pack('xxx b x', 9)",
    "string.pack('c0 c3', '', 'a')",
    "string.pack('i17', 1)",
    "string.pack('i0', 1)",
    "string.pack('!3 i4', 1)",
    "string.pack('b', 128)",
    "string.pack('B', -1)",
    "string.pack('I2', 65536)",
    "string.pack('i', 1.5)",
    "string.pack('i', 'x')",
    "string.pack('i')",
    "string.pack('c2', 'abc')",
    "string.pack('s1', string.rep('x', 256))",
    "string.pack('z', 'a\\0b')",
    "string.pack('c', 'a')",
    "string.pack('y', 1)",
    "string.pack('X', 1)",
    "string.pack('Xc1', 'a')",
    "string.pack('X b', 1)",
    "string.pack('i99999999999999', 1)",
    "string.pack(1, 2)",
    "string.packsize('i4 i8 !4 b i4 d Xi8 c7 x')",
    "string.packsize('c' .. 2^31 - 1)",
    "string.packsize('c2147483647 b')",
    "string.packsize('s4')",
    "string.packsize('z')",
    "string.packsize('i17')",
    "string.packsize('!17')",
    "string.packsize('')",
    "string.packsize(' < > = ')",
    "string.unpack('i4 i8 b B h H', string.pack('i4 i8 b B h H', -1, 2^40, -128, 255, -300, 65000))",
    "string.unpack('<i3 >i3 i16 I16', string.pack('<i3 >i3 i16 I16', -5, -5, -2, 3))",
    "string.unpack('i16', string.rep('\\255', 8) .. string.rep('\\0', 8))",
    "string.unpack('I9', string.rep('\\255', 9))",
    "string.unpack('i9', string.rep('\\255', 9))",
    "string.unpack('f d n', string.pack('f d n', 1.5, -2.25, 1e300))",
    "string.unpack('z s1 c2', 'ab\\0\\3xyzcd')",
    "string.unpack('z', 'abc')",
    "string.unpack('s1', '\\9ab')",
    "string.unpack('i4', 'abc')",
    "string.unpack('b b', 'ab', 2)",
    "string.unpack('b', 'ab', -1)",
    "string.unpack('b', 'ab', 3)",
    "string.unpack('b', 'ab', 4)",
    "string.unpack('', 'ab', -10)",
    "string.unpack('!4 b i4', 'a\\0\\0\\0\\1\\0\\0\\0')",
    "string.unpack(' x X', 'ab')",
    "string.unpack('c3', 'ab')",
    "string.unpack('q', 'ab')",
    "(function() local out = {} for _, f in ipairs({'b', 'B', 'h', 'H', 'i2', 'I2', 'i3', 'I3', 'i5', 'I7', 'j', 'J', "
    "'i12', 'I12', '<i6', '>i6', '>I9', '<i16'}) do for _, v in ipairs({0, 1, -1, 127, -128, 255, 256, -32768, "
    "65535, 2^31, -2^31, 2^53, math.maxinteger, math.mininteger}) do local ok, p = pcall(string.pack, f, v) "
    "if ok then local ok2, u, n = pcall(string.unpack, f, p) out[#out + 1] = f .. ':' .. tostring(v) .. '=' .. "
    "p:byte(1, -1) .. ',' .. tostring(u) .. ',' .. tostring(n) else out[#out + 1] = f .. ':' .. p end end end "
    "return table.concat(out, ';') end)()",
    "(function() local out = {} for _, f in ipairs({'!1 b i2', '!2 b i4 b', '!8 b d', '!16 b i16', '!4 b Xi8 b', "
    "'!8 c3 X d', '!2 z b', '!4 s1 i4', '<!4 b >i4', '!5 i4', '!4 Xb b'}) do local ok, p = pcall(string.pack, f, "
    "1, 'ab', 3, 4) local ok2, n = pcall(string.packsize, f) out[#out + 1] = f .. '=' .. tostring(ok and #p or p) "
    ".. '/' .. tostring(n) end return table.concat(out, ';') end)()",
    // tonumber in a base reads the whole text as an integer numeral
    "tonumber('zz', 36), tonumber('ZZ', 36), tonumber('  -ff  ', 16), tonumber('+101', 2), tonumber('7', 7)",
    "tonumber('1.5', 10), tonumber('', 10), tonumber(' ', 10), tonumber('-', 10), tonumber('1 1', 10)",
    "tonumber('1\\0', 10), tonumber('ffffffffffffffffff', 16), tonumber('\\t\\n\\v\\f\\r1\\t', 2)",
    "tonumber('8', 8), tonumber('é', 36), tonumber('10', 36.0)",
    "tonumber('1', 1)",
    "tonumber('1', 37)",
    "tonumber('1', 2.5)",
    "tonumber(10, 16)",
    "tonumber('10', 'x')",
    "tonumber(), tonumber(nil)",
    "tonumber(' 0x10 '), tonumber('1e2'), tonumber(nil, nil), tonumber({})",
    // coroutine.wrap passes an error on with its caller's place, as Lua's
    "coroutine.wrap(function() error('x', 0) end)()",
    "coroutine.wrap(function() error('x') end)()",
    "coroutine.wrap(function() error({code = 7}) end)()",
    "(function() local f = coroutine.wrap(function() end) f() return f() end)()",
    "(function() local f = coroutine.wrap(function() error('x', 0) end) pcall(f) return f() end)()",
    "(function() local f f = coroutine.wrap(function() return f() end) return f() end)()",
    "(function() local f = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2, 'fin' end) "
    "return f(1), f(5) end)()",
    "(function() local f = coroutine.wrap(function() local x <close> = setmetatable({}, {__close = function() "
    "error('fermeture', 0) end}) error('corps', 0) end) return f() end)()",
    "coroutine.wrap(1)",
    "coroutine.wrap(function() table.sort({3, 2, 1}, function() coroutine.yield() end) end)()",
};

// What a bare Lua state with Lua's own libraries shows for `code`.
std::vector<std::string> shown_by_lua(const std::string& code) {
  // A new state for each call, so nothing a batch leaves behind, such as a changed global or
  // library table, can reach the next one's expected lines.
  lua_State* L = luaL_newstate();
  // Opens all of Lua's standard libraries, more than a recipe is given. This state is the
  // reference, so its functions must be Lua's own and none of the replacements. An entry that used
  // `os` or `io` would therefore work here and fail in the recipe.
  luaL_openlibs(L);
  // The lines are gathered in a Lua table and read back after the run, which avoids registering a
  // C function. It is a global because both `log` and the loop below reach it by its name.
  lua_newtable(L);
  lua_setglobal(L, "shown");
  // Stands in for the `log` that recipes are given, which `show` calls. It is loaded as a chunk of
  // its own and not put in front of `kShow`, since an extra line there would move the line numbers
  // in this state's error messages away from the recipe's. The checks here are EXPECT because
  // gtest's ASSERT macros return without a value, and this function returns one.
  EXPECT_EQ(luaL_dostring(L, "function log(text) shown[#shown + 1] = text end"), LUA_OK);
  // Named as the recipe is, so that errors show the same place.
  const std::string chunk = kShow + code;
  // The "=" makes Lua show the name as it stands, so a position reads "recette:" and the line
  // number. Mode "t" accepts text only. An entry with a syntax error of its own fails here and
  // takes the whole batch with it, as all of a batch is one chunk.
  EXPECT_EQ(luaL_loadbufferx(L, chunk.data(), chunk.size(), "=recette", "t"), LUA_OK);
  // Every expression runs under a `pcall` of its own, so a failure here means that `show` itself
  // went wrong. The message is read from the stack only when the check fails; after a success the
  // call has left nothing there.
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
  std::vector<std::string> lines;
  lua_getglobal(L, "shown");
  // `lua_rawgeti` pushes the element and returns its type. With two lines shown, i = 1 and 2 give
  // strings and i = 3 gives nil, which ends the loop. That last nil stays on the stack and goes
  // with the state.
  for (lua_Integer i = 1; lua_rawgeti(L, -1, i) == LUA_TSTRING; ++i) {
    // The length has to be asked for, because a shown text may contain zero bytes. string.pack('i4
    // s1', 7, 'ab') has three of them on a little-endian machine, and a text built from the
    // pointer alone would end at the first.
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    // Copies the bytes, since the pointer belongs to Lua and is of no use once the state is
    // closed.
    lines.emplace_back(text, length);
    // Brings the table back to the top, where index -1 in the loop's condition expects it.
    lua_pop(L, 1);
  }
  // Frees the state with everything left on its stack. It comes after the loop because the texts
  // live in the state until then; what is returned are copies.
  lua_close(L);
  return lines;
}

// Needs nothing beyond BotFixture, which starts the recipe and collects its log.
class Library : public BotFixture {};

// Many entries stand just before and just after a size at which the work is cut in pieces. 349525
// times 'a-c' is 2^20 - 1 bytes, so the 'x-z' that follows lies across the first MiB, while 349526
// times is 2^20 + 2 and puts it behind. Likewise 2^19 + 3 two-byte characters make 2^20 + 6 bytes.
// The chunk names given to `load` do the same around the 60 bytes Lua keeps for showing one.
TEST_F(Library, GivesLuasResultsAndErrors) {
  // A recipe's log keeps its last 60 lines: the expressions go in batches.
  constexpr size_t kBatch = 50;
  // With 50 entries a recipe logs 50 lines and the closing one, 51 in all, which fits in the 60
  // kept. A larger batch has to leave room for that closing line too, or the first results would
  // be lost and the counts would no longer agree.
  for (size_t first = 0; first < kExpressions.size(); first += kBatch) {
    // Built anew for each batch, so a failing entry is run with at most 49 others and the line
    // numbers in messages start again right after `kShow`.
    std::string code;
    // `pcall` puts true or false in front, so errors are compared in the same way as results:
    // string.find('hello', 'l+') shows "boolean:true number:3 number:4", and a failing call shows
    // "boolean:false" and its message. The newline gives each entry a line of its own, the same in
    // both runs. The upper bound is cut to the list's size because the last batch may be shorter.
    for (size_t i = first; i < std::min(first + kBatch, kExpressions.size()); ++i)
      code += "show(pcall(function() return " + kExpressions[i] + " end))\n";
    // Lua's answers are worked out on the spot and not stored, so they follow whatever Lua version
    // the tests are built with. Entries of a batch share one state and run in the same order on
    // both sides, so a global set by one would be seen by the later ones in both.
    const auto expected = shown_by_lua(code);
    // The same `kShow` in front of the same code puts each expression on the same line as in the
    // bare state. `show` runs on the recipe's own functions here. It orders the parts of a table
    // with a loop written out, and so does not rest on `table.sort` or `table.concat`, which are
    // being tested. The ordering itself is needed because `pairs` promises none and two states may
    // walk equal tables differently.
    start(kShow + code, false);
    ASSERT_TRUE(finished());
    // A copy that can be changed, since the closing line is taken off before the comparison.
    auto lines = lines_after_start();
    // Must be an ASSERT: `back()` and `pop_back()` below are undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    // Errors of the expressions are caught one by one, so the recipe as a whole has to end
    // normally. If it had been cut short, by its memory limit for example, this line would hold
    // the error and show the reason before the counts are compared.
    EXPECT_EQ(lines.back(), "recette terminée");
    // The bare state has no closing line, so without this the recipe would be one line ahead of
    // `expected`.
    lines.pop_back();
    // `show` logs once for each expression, so the counts agree unless a line was lost or split. A
    // result with a newline in it, as `%q` gives for 'a\nb', must stay one entry. The ASSERT also
    // keeps the index in the loop below within both vectors.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << kExpressions[first + i];
  }
}

}  // namespace
}  // namespace varnel::bot::test
