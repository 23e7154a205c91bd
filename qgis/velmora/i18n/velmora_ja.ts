<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP" sourcelanguage="en">
<context>
    <name>velmora</name>
    <message>
        <source>Float32, metres</source>
        <translation>Float32、m 単位</translation>
    </message>
    <message>
        <source>Int16, 0.1 m</source>
        <translation>Int16、0.1 m 単位</translation>
    </message>
    <message>
        <source>Int16, metres</source>
        <translation>Int16、m 単位</translation>
    </message>
    <message>
        <source>Nearest neighbour</source>
        <translation>最近傍</translation>
    </message>
    <message>
        <source>Bilinear</source>
        <translation>双一次（バイリニア）</translation>
    </message>
    <message>
        <source>Cubic</source>
        <translation>三次（キュービック）</translation>
    </message>
    <message>
        <source>DEM downloads to GeoTIFF</source>
        <translation>標高 DEM のダウンロードを GeoTIFF に</translation>
    </message>
    <message>
        <source>Converts the 5 m elevation downloads (zip archives, bulk zips of zips, published tiles, or folders holding them) into one Cloud Optimized GeoTIFF with velmora-batch. 10 m and 1 m tiles go straight into the GeoTIFF. Each mesh is prepared and converted in the folder for per-mesh results (a temporary one unless given); a run given the same folder again only converts what changed. velmora-batch is found in the setting velmora/batch, beside the plugin in a build tree, or on PATH.</source>
        <translation>5 m 標高のダウンロード（zip、zip をまとめた一括ダウンロードの zip、公開されているタイル、それらを入れたフォルダー）を velmora-batch で一つの Cloud Optimized GeoTIFF にします。10 m と 1 m のタイルはそのまま GeoTIFF に入ります。各メッシュはメッシュごとの結果のフォルダー（指定しなければ一時フォルダー）で準備し変換します。同じフォルダーを指定してもう一度実行すると、変わったものだけを変換します。velmora-batch は設定 velmora/batch、ビルドツリーではプラグインの隣、PATH の順に探します。</translation>
    </message>
    <message>
        <source>Downloads (zip archives, published tiles, folders)</source>
        <translation>ダウンロード（zip、公開タイル、フォルダー）</translation>
    </message>
    <message>
        <source>Encoding</source>
        <translation>符号化</translation>
    </message>
    <message>
        <source>Target coordinate system (the tiles' own when empty)</source>
        <translation>出力の座標系（空ならタイルのもの）</translation>
    </message>
    <message>
        <source>Resampling, when reprojecting</source>
        <translation>投影し直すときのリサンプリング</translation>
    </message>
    <message>
        <source>Cells labelled sea are 0 m</source>
        <translation>海水面のセルを 0 m にする</translation>
    </message>
    <message>
        <source>GeoTIFF (Cloud Optimized)</source>
        <translation>GeoTIFF（Cloud Optimized）</translation>
    </message>
    <message>
        <source>Terrain-RGB</source>
        <translation>Terrain-RGB</translation>
    </message>
    <message>
        <source>Folder for the per-mesh results</source>
        <translation>メッシュごとの結果のフォルダー</translation>
    </message>
    <message>
        <source>No download given.</source>
        <translation>ダウンロードが指定されていません。</translation>
    </message>
    <message>
        <source>velmora-batch was not found: install velmora, or name the program in the setting {0}.</source>
        <translation>velmora-batch が見つかりません: velmora をインストールするか、設定 {0} にプログラムを指定してください。</translation>
    </message>
    <message>
        <source>Cancelled: velmora-batch was interrupted (status {0}).</source>
        <translation>キャンセルしました: velmora-batch を中断しました（終了コード {0}）。</translation>
    </message>
    <message>
        <source>velmora-batch ended well but wrote no {0}.</source>
        <translation>velmora-batch は正常に終わりましたが、{0} を書いていません。</translation>
    </message>
    <message>
        <source>{0} has no EPSG code; velmora-batch reprojects to EPSG codes only.</source>
        <translation>{0} には EPSG コードがありません。velmora-batch が投影し直せるのは EPSG コードの座標系だけです。</translation>
    </message>
    <message>
        <source>The setting {0} names {1}, which is not a program.</source>
        <translation>設定 {0} の {1} はプログラムではありません。</translation>
    </message>
    <message>
        <source>velmora-batch ended with status {0}:</source>
        <translation>velmora-batch が終了コード {0} で終わりました:</translation>
    </message>
    <message>
        <source>Velmora: 5 m elevation downloads</source>
        <translation>Velmora: 5 m 標高のダウンロード</translation>
    </message>
</context>
</TS>
