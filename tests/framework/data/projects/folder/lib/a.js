var liba = 4;
