# 100,000 calls leave the process no larger: every copy, library result and
# Perl value of a call is released, on success, on failure and when an
# argument's stringification dies.
use strict;
use warnings;
use File::Temp qw(tempdir);
use Test::More;

use ZYLs;

# ASan keeps freed memory in quarantine, so its resident size says nothing.
plan skip_all => 'resident size is meaningless under the address sanitizer' if $ENV{ZYL_SANITIZED};

delete $ENV{ZYLCACHED_ADDRESS};
my $dir = tempdir(CLEANUP => 1);
my $db = "$dir/day.zyl";
my $start = 1700000100;
ZYLs::create($db, '--start', $start, '--step', 300, 'DS:x:GAUGE:600:U:U', 'RRA:AVERAGE:0.5:1:288')
    or die ZYLs::error();
ZYLs::update($db, map { ($start + 300 * $_) . ":$_" } 1 .. 288) or die ZYLs::error();
my $end = $start + 300 * 288;

sub resident {
    open(my $statm, '<', '/proc/self/statm') or die "statm: $!";
    my (undef, $pages) = split ' ', scalar <$statm>;
    return $pages * 4096;
}

my $dies = bless {}, 'Dies';
my $calls = 0;
sub round {
    my @day = ZYLs::fetch($db, 'AVERAGE', '-s', $end - 86400, '-e', $end);
    die ZYLs::error() unless @day == 4 && @{$day[3]} == 288;
    my $info = ZYLs::info($db);
    die ZYLs::error() unless $info->{step} == 300;
    ZYLs::info("$dir/missing.zyl") and die 'missing file opened';
    ZYLs::info("$db\0") and die 'NUL accepted';
    ZYLs::info($db, [1]) and die 'reference accepted';
    eval { ZYLs::last($db, $dies) } and die 'stringification did not die';
    $calls += 6;
}

round() for 1 .. 1000;
my $before = resident();
round() for 1 .. 20_000;
my $grown = resident() - $before;
is($calls, 126_000, 'calls made');
cmp_ok($grown, '<', 2 * 1024 * 1024, "resident size grew by $grown bytes");
done_testing();

package Dies;
use overload '""' => sub { die "no text\n" };
