# ZYLs under the real perl on real database files: every function, its
# results and failures, the loader's version check, and arguments of every
# kind a caller may pass.
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Temp qw(tempdir);
use POSIX qw(:sys_wait_h);
use Test::More;

use ZYLs;

# Every call works on the files directly unless it names a daemon.
delete $ENV{ZYLCACHED_ADDRESS};

my $dir = tempdir(CLEANUP => 1);
my $start = 1700000100;    # a multiple of the step

# A database with two gauges and one archive of ten 300-second rows,
# updated at $start + 300, + 600, + 900.
sub make_db {
    my ($name) = @_;
    my $db = "$dir/$name";
    is(ZYLs::create($db, '--start', $start, '--step', 300, 'DS:x:GAUGE:600:U:U',
                    'DS:y:GAUGE:600:U:U', 'RRA:AVERAGE:0.5:1:10'), 1, "create $name")
        or diag(ZYLs::error());
    is(ZYLs::update($db, ($start + 300) . ':1:U', ($start + 600) . ':2:U', ($start + 900) . ':3:U'),
       1, "update $name") or diag(ZYLs::error());
    return $db;
}

# Runs code in a fresh perl with the module's directory: what it printed,
# or the message it died with.
sub in_perl {
    my ($code) = @_;
    open(my $out, '-|', $^X, '-I' . dirname($INC{'ZYLs.pm'}), '-e', "eval { $code; 1 } or print \$@")
        or die "perl: $!";
    local $/;
    my $text = <$out> // '';
    close($out);
    return $text;
}

my $db = make_db('a.zyl');

subtest 'loading checks the version as a string' => sub {
    my @cases = (
        ['our $VERSION = "1.4004"', 'loaded'],
        ['our $VERSION = "1.40040"', 'ZYLs object version 1.4004 does not match $ZYLs::VERSION 1.40040 at '],
        ['our $VERSION = "9"; our $XS_VERSION = "1.4004"', 'loaded'],
        ['our $VERSION = "1.4004"; our $XS_VERSION = "8"', 'ZYLs object version 1.4004 does not match $ZYLs::XS_VERSION 8 at '],
        ['our $VERSION; no warnings', 'ZYLs object version 1.4004 does not match $ZYLs::VERSION  at '],
        ['', 'loaded'],
    );
    for my $case (@cases) {
        my ($vars, $want) = @$case;
        my $out = in_perl(qq{package ZYLs; $vars; require XSLoader; XSLoader::load("ZYLs"); print "loaded"});
        like($out, qr/^\Q$want\E/, "with '$vars'");
    }
    like(in_perl(q{package ZYLs; require XSLoader; XSLoader::load("ZYLs", "2.5")}),
         qr/^ZYLs object version 1\.4004 does not match bootstrap parameter 2\.5 at /, 'bootstrap parameter');
    is(in_perl(q{package ZYLs; our $VERSION = "0"; require XSLoader; eval { XSLoader::load("ZYLs") };
                 print defined &ZYLs::create ? "registered" : "none"}),
       'none', 'a refused version registers no function');
};

subtest 'prototypes and usage' => sub {
    for my $name (qw(create update tune dump restore flushcached last first graph fetch xport info
                     updatev graphv)) {
        is(prototype("ZYLs::$name"), '@', "$name takes a list");
    }
    is(prototype('ZYLs::error'), undef, 'error has no prototype');
    is(prototype('ZYLs::times'), undef, 'times has no prototype');
    ok(!eval { ZYLs::error(1); 1 }, 'error with an argument dies');
    like($@, qr/^Usage: ZYLs::error\(\) at /, 'error usage');
    for my $args ([], ['now'], ['now', 'now', 'now']) {
        ok(!eval { ZYLs::times(@$args); 1 }, scalar(@$args) . ' arguments to times');
        like($@, qr/^Usage: ZYLs::times\(start, end\) at /, 'times usage');
    }
};

subtest 'error holds the last failure until the next call' => sub {
    is(ZYLs::last($db), $start + 900, 'last');
    is(ZYLs::error(), undef, 'undef after a success');
    my @r = ZYLs::info("$dir/missing.zyl");
    is_deeply(\@r, [undef], 'a failure returns a single undef');
    is(ZYLs::error(), "opening '$dir/missing.zyl': No such file or directory", 'the message');
    is(ZYLs::error(), "opening '$dir/missing.zyl': No such file or directory", 'error does not clear it');
    ok(ZYLs::first($db), 'next call');
    is(ZYLs::error(), undef, 'the next call cleared it');
};

subtest 'fetch' => sub {
    my ($first, $step, $names, $rows) = ZYLs::fetch($db, 'AVERAGE', '-s', $start, '-e', $start + 900);
    is($first, $start + 300, 'the time of the first row, start + step');
    is($step, 300, 'step');
    is_deeply($names, ['x', 'y'], 'names');
    is_deeply($rows, [[1, undef], [2, undef], [3, undef]], '(end - start) / step rows, unknown as undef');

    ($first, $step, $names, $rows) = ZYLs::fetch($db, 'AVERAGE', '-s', $start + 900, '-e', $start + 1800);
    is($first, $start + 1200, 'after the last update');
    is_deeply($rows, [[undef, undef], [undef, undef], [undef, undef]], 'every value unknown');

    is_deeply([ZYLs::fetch($db, 'MAX')], [undef], 'no such archive');
    like(ZYLs::error(), qr/MAX/, 'names the function');
};

subtest 'xport' => sub {
    my @r = ZYLs::xport('-s', $start, '-e', $start + 900, "DEF:a=$db:x:AVERAGE", 'CDEF:b=a,2,*',
                        'XPORT:a:plain', 'XPORT:b:double');
    is_deeply(\@r, [$start + 300, $start + 900, 300, 2, ['plain', 'double'], [[1, 2], [2, 4], [3, 6]]],
              'first row time, end, step, columns, legends, rows');
    is_deeply([ZYLs::xport('-s', $start, 'XPORT:nothing')], [undef], 'a refused export');
    ok(defined ZYLs::error(), 'with its message');
};

subtest 'info and updatev give hashes' => sub {
    my $info = ZYLs::info($db);
    is(ref $info, 'HASH', 'a hash reference');
    is($info->{filename}, $db, 'string');
    is($info->{step}, 300, 'count');
    is($info->{last_update}, $start + 900, 'last update');
    is($info->{'ds[x].type'}, 'GAUGE', 'type');
    ok(exists $info->{'ds[x].min'} && !defined $info->{'ds[x].min'}, 'unknown value: exists, undef');
    is($info->{'rra[0].xff'}, 0.5, 'value');

    my $v = ZYLs::updatev($db, ($start + 1200) . ':4:5');
    is(ref $v, 'HASH', 'updatev: a hash reference');
    is($v->{return_value}, 0, 'return value');
    is($v->{"[" . ($start + 1200) . "]RRA[AVERAGE][1]DS[y]"}, 5, 'the row it wrote');
    is(ZYLs::updatev($db, ($start + 1200) . ':4:5'), undef, 'a refused reading');
    like(ZYLs::error(), qr/^\Q$db\E: /, 'with the file named');
};

subtest 'tune, dump and restore' => sub {
    my $copy = make_db('tune.zyl');
    is(ZYLs::tune($copy, '--heartbeat', 'x:900', '--maximum', 'y:100'), 1, 'tune');
    my $info = ZYLs::info($copy);
    is($info->{'ds[x].minimal_heartbeat'}, 900, 'heartbeat changed');
    is($info->{'ds[y].max'}, 100, 'maximum changed');
    is(ZYLs::tune($copy, '--heartbeat', 'nosuch:900'), undef, 'unknown data source');
    ok(defined ZYLs::error(), 'with a message');

    is(ZYLs::dump($copy, "$dir/tune.xml"), 1, 'dump');
    is(ZYLs::restore("$dir/tune.xml", "$dir/restored.zyl"), 1, 'restore');
    my $restored = ZYLs::info("$dir/restored.zyl");
    delete @{$_}{'filename'} for $info, $restored;
    is_deeply($restored, $info, 'restored header equals the original');
    is(ZYLs::restore("$dir/missing.xml", "$dir/r2.zyl"), undef, 'restore of a missing file');
};

subtest 'last and first are full integers' => sub {
    my $far = "$dir/far.zyl";
    ok(ZYLs::create($far, '--start', 4102444800, '--step', 60, 'DS:x:GAUGE:120:U:U',
                    'RRA:AVERAGE:0.5:1:5'), 'a database after 2038');
    is(ZYLs::last($far), 4102444800, 'last beyond 32 bits');
    is(ZYLs::first($far), 4102444800 - 4 * 60, 'first');
    is(ZYLs::first($far, '--rraindex', 3), undef, 'no archive 3');
};

subtest 'times' => sub {
    my ($s, $e) = ZYLs::times('now-1h', 'now');
    is($e - $s, 3600, 'an hour apart');
    like($s, qr/^\d+$/, 'an integer');
    is_deeply([ZYLs::times('1700000000', 'start+6h')], [1700000000, 1700021600], 'end from start');
    my ($old) = ZYLs::times('-80y', 'now');
    cmp_ok($old, '<', 0, 'before 1970 is negative');
    is_deeply([ZYLs::times('garbage', 'now')], [undef], 'unparsable start');
    like(ZYLs::error(), qr/^start time: /, 'start time message');
    is(ZYLs::times('now', 'garbage'), undef, 'unparsable end');
    like(ZYLs::error(), qr/^end time: /, 'end time message');
    is(ZYLs::times('end', 'start'), undef, 'each relative to the other');
    ok(defined ZYLs::error(), 'resolution message');
};

# Readings the daemon takes must reach the file through flushcached.
subtest 'flushcached against a running daemon' => sub {
    my $zylcached = $ENV{ZYLCACHED};
    plan skip_all => 'ZYLCACHED names no daemon program' unless $zylcached && -x $zylcached;
    my $sock = "$dir/d.sock";
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        open(STDOUT, '>', "$dir/daemon.log");
        open(STDERR, '>&', \*STDOUT);
        exec($zylcached, '-g', '-p', "$dir/d.pid", '-l', "unix:$sock") or POSIX::_exit(127);
    }
    my $flushed = make_db('cached.zyl');
    my $rc;
    for (1 .. 400) {    # until it serves, at most 20 s
        $rc = ZYLs::flushcached('--daemon', "unix:$sock", $flushed);
        last if defined $rc || waitpid($pid, WNOHANG) == $pid;
        select(undef, undef, undef, 0.05);
    }
    is($rc, 0, 'flushcached returns the operation result') or diag(ZYLs::error());
    is(ZYLs::update('--daemon', "unix:$sock", $flushed, ($start + 1200) . ':7:8'), 1, 'update through the daemon');
    is(ZYLs::flushcached('--daemon', "unix:$sock", $flushed), 0, 'flush it');
    is(ZYLs::last($flushed), $start + 1200, 'the reading reached the file');
    is(ZYLs::flushcached('--daemon', "unix:$dir/none.sock", $flushed), undef, 'no daemon there');
    ok(defined ZYLs::error(), 'with a message');
    kill('TERM', $pid);
    waitpid($pid, 0);
};

# The drawing operations are not in every build; they say so.
subtest 'graph and graphv' => sub {
    my @r = ZYLs::graph("$dir/g.png", '--start', $start, '--end', $start + 900,
                        "DEF:a=$db:x:AVERAGE", 'LINE1:a#ff0000', 'PRINT:a:AVERAGE:%5.2lf');
    my $missing = (ZYLs::error() // '') eq 'graph is not available in this build';
    SKIP: {
        skip 'graph is not available in this build', 8 if $missing;
        is(scalar @r, 3, 'lines, width, height') or diag(ZYLs::error());
        is_deeply($r[0], [' 2.00'], 'the printed line');
        cmp_ok($r[1], '>', 0, 'width');
        cmp_ok($r[2], '>', 0, 'height');
        my ($lines) = ZYLs::graph("$dir/g.png", '--start', $start, '--end', $start + 900,
                                  "DEF:a=$db:x:AVERAGE", 'LINE1:a#ff0000');
        is_deeply($lines, [], 'no printed lines: an empty array');
        my $v = ZYLs::graphv("$dir/g.png", '--start', $start, '--end', $start + 900,
                             "DEF:a=$db:x:AVERAGE", 'LINE1:a#ff0000');
        is(ref $v, 'HASH', 'graphv gives a hash');
        cmp_ok(scalar(keys %$v), '>', 0, 'with entries');
        is(ZYLs::graph("$dir/g.png", 'DEF:a=nosuch.zyl:x:AVERAGE', 'LINE1:a#ff0000'), undef, 'a failing graph');
    }
};

# A Perl value of any kind becomes the text perl prints for it, and an
# argument C cannot carry is refused; nothing may bring perl down.
subtest 'arguments' => sub {
    my $numbers = "$dir/numbers.zyl";
    ok(ZYLs::create($numbers, '--start', 1700000100, '--step', 300, 'DS:x:GAUGE:600:U:U',
                    'RRA:AVERAGE:0.5:1:10'), 'numbers as arguments');
    is(ZYLs::info($numbers)->{step}, 300, 'step from the number 300');
    is(ZYLs::update($numbers, 1e21), undef, 'a number without values');
    is(ZYLs::error(), "$numbers: expected timestamp not found in data source from 1e+21",
       'arrives as perl prints it');

    tie my $tied, 'Tied', $db;
    is(ZYLs::last($tied), $start + 1200, 'a tied value is fetched');

    # One argument of each kind where a string goes: the text the library
    # got (its message names it) or the refusal.  Fault guarded: a
    # reference reaching the library as the text 'ARRAY(0x55c...)'.
    my $temp = File::Temp->new(DIR => $dir, SUFFIX => '.zyl');
    my $from = "$numbers: expected timestamp not found in data source from";
    my @kinds = (
        ['string', 'x', "$from x"],
        ['integer', 1700000000, "$from 1700000000"],
        ['float', 3.5, "$from 3.5"],
        ['true', !!1, "$from 1"],
        ['false', !!0, "$from "],
        ['undef, with perl\'s warning', undef, "$from "],
        ['non-UTF-8 bytes', "\xff\xfe", "$from \xff\xfe"],
        ['object with a text of its own', $temp, "$from $temp"],
        ['array reference', [1], 'argument 3 must be a string, not an ARRAY reference'],
        ['hash reference', {a => 1}, 'argument 3 must be a string, not a HASH reference'],
        ['code reference', sub { }, 'argument 3 must be a string, not a CODE reference'],
        ['scalar reference', \'x', 'argument 3 must be a string, not a SCALAR reference'],
        ['reference to a reference', \[], 'argument 3 must be a string, not a REF reference'],
        ['glob reference', \*STDOUT, 'argument 3 must be a string, not a GLOB reference'],
        ['object', bless({}, 'Some'), 'argument 3 must be a string, not a Some object'],
        ['object of a vowel class', bless([], 'Acme'), 'argument 3 must be a string, not an Acme object'],
        ['regexp', qr/x/, 'argument 3 must be a string, not a Regexp object'],
        ['NUL byte', "x\0y", 'argument 3 contains a NUL byte'],
    );
    for my $kind (@kinds) {
        my ($what, $value, $message) = @$kind;
        my @warnings;
        local $SIG{__WARN__} = sub { push @warnings, @_ };
        is(ZYLs::update($numbers, '--', $value), undef, "$what: refused");
        is(ZYLs::error(), $message, "$what: message");
        is(scalar @warnings, defined $value ? 0 : 1, "$what: warnings");
    }
    is(ZYLs::last($numbers), 1700000100, 'nothing was applied');
    # An object that stands for a file name names it.
    ok(ZYLs::create($temp, '--start', $start, 'DS:x:GAUGE:600:U:U', 'RRA:AVERAGE:0.5:1:10'),
       'a File::Temp object as the file');
    is(ZYLs::last($temp), $start, 'and read back through it');
    is(ZYLs::info($db, [1]), undef, 'a reference as a later argument');
    is(ZYLs::error(), 'argument 2 must be a string, not an ARRAY reference', 'counted from 1');
    is(ZYLs::info("$db\0.txt"), undef, 'a NUL in the first argument');
    is(ZYLs::error(), 'argument 1 contains a NUL byte', 'counted from 1');
    tie my $tied_ref, 'Tied', [];
    is(ZYLs::info($tied_ref), undef, 'a tied value that fetches a reference');
    is(ZYLs::error(), 'argument 1 must be a string, not an ARRAY reference', 'seen after its fetch');
    is(ZYLs::update($db, 'N:1', "x\0y"), undef, 'a NUL in a later argument');
    is(ZYLs::error(), 'argument 3 contains a NUL byte', 'names its position');
    is(ZYLs::times('now', {}), undef, 'a reference as a time');
    is(ZYLs::error(), 'argument 2 must be a string, not a HASH reference', 'refused by position');
    is(ZYLs::times("now\0", 'now'), undef, 'a NUL in a time');
    like(ZYLs::error(), qr/^start time: /, 'refused as the start');

    my $wide = "$dir/\x{263a}.zyl";
    ok(ZYLs::create($wide, '--start', $start, 'DS:x:GAUGE:600:U:U', 'RRA:AVERAGE:0.5:1:10'),
       'a character string names its UTF-8 bytes');
    ok(-e do { my $b = $wide; utf8::encode($b); $b }, 'the file has that name');

    for my $name (qw(create update tune dump restore flushcached last first fetch xport info updatev)) {
        no strict 'refs';
        my @r = &{"ZYLs::$name"}();
        is_deeply(\@r, [undef], "$name with no arguments");
        ok(defined ZYLs::error(), "$name says why");
    }

    my $many = make_db('many.zyl');
    my @readings = map { ($start + 900 + 300 * $_) . ":$_:U" } 1 .. 100_000;
    is(ZYLs::update($many, @readings), 1, '100000 readings in one call');
    is(ZYLs::last($many), $start + 900 + 300 * 100_000, 'all applied');

    ok(!eval { ZYLs::info($db, bless({}, 'Dies')); 1 }, 'a stringification that dies');
    like($@, qr/^no text here/, 'passes its exception on');
    is(ZYLs::last($db), $start + 1200, 'and the next call works');
};

done_testing();

package Tied;
sub TIESCALAR { my ($class, $value) = @_; return bless \$value, $class }
sub FETCH { my ($self) = @_; return $$self }

package Dies;
use overload '""' => sub { die "no text here\n" };
