# ZYLs: the zyl library's operations for Perl, in-process, with the
# arguments the zyltool commands take.  A failing call returns undef and
# leaves its message for ZYLs::error.
package ZYLs;

use strict;
use warnings;

our $VERSION = '1.4004';

require XSLoader;
XSLoader::load('ZYLs', $VERSION);

1;

__END__

=head1 NAME

ZYLs - the zyl time-series library for Perl

=head1 SYNOPSIS

  use ZYLs;
  ZYLs::create('temp.zyl', '--step', 300, 'DS:temp:GAUGE:600:U:U',
               'RRA:AVERAGE:0.5:1:288') or die ZYLs::error;
  ZYLs::update('temp.zyl', 'N:21.5') or die ZYLs::error;
  my ($first, $step, $names, $rows) = ZYLs::fetch('temp.zyl', 'AVERAGE');
  my $info = ZYLs::info('temp.zyl');    # hash reference, undef for unknown

=head1 DESCRIPTION

Every function takes the words of the zyltool command of its name and
returns undef on failure; C<ZYLs::error> then gives the message until the
next call.  C<create>, C<update>, C<tune>, C<dump> and C<restore> return 1;
C<flushcached> 0; C<last> and C<first> a time; C<fetch> the time of the first
row, the step, the data-source names and the rows (array references, undef
for unknown values); C<xport> the time of the first row, the end, the step,
the column count, the legends and the rows; C<graph> the printed lines, the
width and the height; C<info>, C<updatev> and C<graphv> a hash reference;
C<times(start, end)> the two resolved times.

=cut
